// The ECP port chip as a driver sees it: register offsets from the I/O base,
// the bits of each register, the ECR modes, and the pin levels the chip puts
// on the cable. Shared by the chip model, its tests and the cable tool.
#pragma once

#include <cstdint>

namespace sim {

// ---------------------------------------------------------------- registers
// Offsets from the port's base. Every other offset reads 0xFF, ignores writes.
constexpr std::uint16_t REG_DATA = 0x000;   // data register (modes 000/001); ecpAFifo (mode 011)
constexpr std::uint16_t REG_DSR = 0x001;    // status: bits 7..3 are the input pins
constexpr std::uint16_t REG_DCR = 0x002;    // control: drives the output pins out of ECP mode
constexpr std::uint16_t REG_FIFO = 0x400;   // ecpDFifo (mode 011), tFifo (mode 110), cnfgA (mode 111)
constexpr std::uint16_t REG_CNFGB = 0x401;  // cnfgB (mode 111 only)
constexpr std::uint16_t REG_ECR = 0x402;    // extended control register

// ---------------------------------------------------------------- DSR
constexpr std::uint8_t DSR_NBUSY = 0x80;    // Busy inverted: 1 when pin 11 is low
constexpr std::uint8_t DSR_NACK = 0x40;     // nAck, pin 10 level
constexpr std::uint8_t DSR_PERROR = 0x20;   // PError, pin 12 level
constexpr std::uint8_t DSR_SELECT = 0x10;   // Select, pin 13 level (not wired: pulled high)
constexpr std::uint8_t DSR_NFAULT = 0x08;   // nFault, pin 15 level
constexpr std::uint8_t DSR_NIRQ = 0x04;     // 1: no nAck interrupt pending (none is ever raised)
constexpr std::uint8_t DSR_RESERVED = 0x02; // reserved, reads 1
constexpr std::uint8_t DSR_TIMEOUT = 0x01;  // EPP time-out, never set: EPP is not modelled
constexpr std::uint8_t DSR_LOW_BITS = DSR_NIRQ | DSR_RESERVED;  // what bits 2..0 always read

// ---------------------------------------------------------------- DCR
constexpr std::uint8_t DCR_STROBE = 0x01;    // 1: nStrobe asserted (pin 1 low)
constexpr std::uint8_t DCR_AUTOFD = 0x02;    // 1: nAutoFd asserted (pin 14 low)
constexpr std::uint8_t DCR_INIT = 0x04;      // 1: nInit deasserted (pin 16 high)
constexpr std::uint8_t DCR_SELECTIN = 0x08;  // 1: nSelectIn asserted (pin 17 low)
constexpr std::uint8_t DCR_IRQ_EN = 0x10;    // nAck interrupt enable (stored, never fires)
constexpr std::uint8_t DCR_REVERSE = 0x20;   // direction: 1 = reverse, the port reads the data lines
constexpr std::uint8_t DCR_STORED = 0xFF;    // bits 7..6 do nothing; latched as written, as on many chips
constexpr std::uint8_t DCR_POWER_ON = 0x0C;  // as a BIOS leaves a printer port: nInit high, nSelectIn low

// ---------------------------------------------------------------- ECR
constexpr std::uint8_t ECR_EMPTY = 0x01;         // FIFO empty (read-only)
constexpr std::uint8_t ECR_FULL = 0x02;          // FIFO full (read-only)
constexpr std::uint8_t ECR_SERVICE_INTR = 0x04;  // serviceIntr: 1 disables the service interrupt;
                                                 // the chip sets it itself (service_due)
constexpr std::uint8_t ECR_DMA_EN = 0x08;        // dmaEn: 1 leaves serviceIntr to the DMA's terminal count
constexpr std::uint8_t ECR_NERR_INTR = 0x10;     // nErrIntrEn: 1 disables the error interrupt
constexpr std::uint8_t ECR_MODE_MASK = 0xE0;     // mode field, bits 7..5
constexpr int ECR_MODE_SHIFT = 5;
constexpr std::uint8_t ECR_WRITABLE = 0xFC;      // bits 1..0 ignore writes
constexpr std::uint8_t ECR_POWER_ON = 0x15;      // mode 000, interrupts off, FIFO empty
constexpr std::uint8_t ECR_STALE_POWER_ON = 0x74;  // mode 011 with bytes left in the FIFO

// ECR modes (bits 7..5).
constexpr int MODE_SPP = 0;     // 000 standard: forward only, FIFO reset
constexpr int MODE_PS2 = 1;     // 001 byte mode: bidirectional, FIFO reset
constexpr int MODE_PPFIFO = 2;  // 010 parallel port FIFO: held, no transfer modelled
constexpr int MODE_ECP = 3;     // 011 ECP: the FIFO and the hardware handshake
constexpr int MODE_EPP = 4;     // 100 EPP: held, not modelled
constexpr int MODE_RSVD = 5;    // 101 reserved: held, not modelled
constexpr int MODE_TEST = 6;    // 110 test: FIFO fills and drains by the CPU only
constexpr int MODE_CONFIG = 7;  // 111 configuration: cnfgA / cnfgB visible

// The service interrupt's thresholds: half the FIFO, at least one byte. With
// dmaEn and serviceIntr clear in modes 011 and 110, the chip sets serviceIntr
// once this many bytes are free in the FIFO (forward; test mode forward) or
// waiting in it (reverse).
constexpr int service_threshold(int fifo_depth) { return fifo_depth / 2 > 0 ? fifo_depth / 2 : 1; }
constexpr bool service_due(bool reverse, int level, int fifo_depth) {
    return reverse ? level >= service_threshold(fifo_depth) : fifo_depth - level >= service_threshold(fifo_depth);
}

// ---------------------------------------------------------------- cnfgA / cnfgB
constexpr std::uint8_t CNFGA_PWORD_MASK = 0x70;  // bits 6..4: 0 16-bit, 1 8-bit, 2 32-bit
constexpr int CNFGA_PWORD_SHIFT = 4;
constexpr std::uint8_t CNFGB_COMPRESS = 0x80;    // RLE compression: never
constexpr std::uint8_t CNFGB_INTR_LINE = 0x40;   // value on the interrupt line
constexpr std::uint8_t CNFGB_IRQ_MASK = 0x38;    // bits 5..3, driver's IRQ table
constexpr int CNFGB_IRQ_SHIFT = 3;
constexpr std::uint8_t CNFGB_DMA_MASK = 0x07;    // bits 2..0, driver's DMA table
// The lines the two fields name; 0: set by jumper, the chip cannot tell.
constexpr int CNFGB_IRQ_OF_FIELD[8] = {0, 7, 9, 10, 11, 14, 15, 5};
constexpr int CNFGB_DMA_OF_FIELD[8] = {0, 1, 2, 3, 0, 5, 6, 7};

// ---------------------------------------------------------------- pins
// Levels of the four control outputs, 1 = pin high. The cable carries them
// to the other port's status inputs.
constexpr std::uint8_t PIN_NSTROBE = 0x01;    // pin 1  -> other side's nAck (pin 10)
constexpr std::uint8_t PIN_NAUTOFD = 0x02;    // pin 14 -> other side's Busy (pin 11)
constexpr std::uint8_t PIN_NINIT = 0x04;      // pin 16 -> other side's PError (pin 12)
constexpr std::uint8_t PIN_NSELECTIN = 0x08;  // pin 17 -> other side's nFault (pin 15)
constexpr std::uint8_t PINS_OPEN = 0x0F;      // nothing drives the lines: all float high
// The data lines D0-D7 (pins 2..9) run straight through. A port that lets go
// of them reads what the other drives, or this where neither does.
constexpr std::uint8_t DATA_OPEN = 0xFF;

// The cable's four control wires by name and pin number: an output of one
// port and the input of the other port that it reaches (as dsr_of reads
// them). Data pins 2..9 run straight through; Select (13) is not wired.
struct ControlWire {
    std::uint8_t bit;  // PIN_* of the output
    const char* out_name;
    int out_pin;
    const char* in_name;
    int in_pin;
};
inline constexpr ControlWire kControlWires[] = {
    {PIN_NSTROBE, "nStrobe", 1, "nAck", 10},
    {PIN_NAUTOFD, "nAutoFd", 14, "Busy", 11},
    {PIN_NINIT, "nInit", 16, "PError", 12},
    {PIN_NSELECTIN, "nSelectIn", 17, "nFault", 15},
};

// What the chip drives on its outputs. Out of ECP mode the DCR bits set the
// pins; in ECP mode the chip owns nStrobe and nAutoFd (the byte handshake)
// and rests them high between bytes, in either direction.
constexpr std::uint8_t pins_of(std::uint8_t dcr, int mode) {
    std::uint8_t pins = 0;
    if (!(dcr & DCR_STROBE) || mode == MODE_ECP) pins |= PIN_NSTROBE;
    if (!(dcr & DCR_AUTOFD) || mode == MODE_ECP) pins |= PIN_NAUTOFD;
    if (dcr & DCR_INIT) pins |= PIN_NINIT;
    if (!(dcr & DCR_SELECTIN)) pins |= PIN_NSELECTIN;
    return pins;
}

// The status register of a port whose inputs see `peer_pins` through the
// crossed cable: nStrobe -> nAck, nAutoFd -> Busy (inverted by the port in
// bit 7), nInit -> PError, nSelectIn -> nFault; Select is unwired.
constexpr std::uint8_t dsr_of(std::uint8_t peer_pins) {
    std::uint8_t dsr = DSR_SELECT | DSR_LOW_BITS;
    if (!(peer_pins & PIN_NAUTOFD)) dsr |= DSR_NBUSY;
    if (peer_pins & PIN_NSTROBE) dsr |= DSR_NACK;
    if (peer_pins & PIN_NINIT) dsr |= DSR_PERROR;
    if (peer_pins & PIN_NSELECTIN) dsr |= DSR_NFAULT;
    return dsr;
}

}  // namespace sim
