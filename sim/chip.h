// What is the chip model's own, beyond the ECP port's register map and bits
// (common/ecp_port.h): the levels the chip puts on the cable's pins and how
// the crossed cable delivers them, its service thresholds, and the choices
// the model makes where real chips differ. Shared by the chip model, its
// tests and the cable tool.
#pragma once

#include <cstdint>

#include "common/ecp_port.h"

namespace sim {

// What this model chooses where the hardware leaves a choice to the chip.
// DSR bits 2..0 always read nIRQ and reserved set, the time-out clear: no
// nAck interrupt is ever raised, and EPP is not modelled.
constexpr std::uint8_t DSR_LOW_BITS = ECP_DSR_NIRQ | ECP_DSR_RESERVED;
constexpr std::uint8_t DCR_STORED = 0xFF;          // DCR bits 7..6 do nothing; latched as written, as on many chips
constexpr std::uint8_t ECR_STALE_POWER_ON = 0x74;  // mode 011 with bytes left in the FIFO (stale=N)

// The direction in effect: the DCR direction bit does nothing in mode 000,
// where a standard port only drives.
constexpr bool reverse_in(int mode, std::uint8_t dcr) { return mode != ECP_MODE_SPP && (dcr & ECP_DCR_REVERSE); }

// ECR bits 1..0 (read-only) at a FIFO level: empty at 0, full at the depth
// (never on a chip built with `nofull`, a broken one).
constexpr std::uint8_t ecr_fifo_bits(int level, int fifo_depth, bool nofull) {
    if (level == 0) return ECP_ECR_EMPTY;
    return level >= fifo_depth && !nofull ? ECP_ECR_FULL : 0;
}

// The service interrupt's thresholds: half the FIFO, at least one byte. With
// dmaEn and serviceIntr clear in modes 011 and 110, the chip sets serviceIntr
// once this many bytes are free in the FIFO (forward; test mode forward) or
// waiting in it (reverse).
constexpr int service_threshold(int fifo_depth) { return fifo_depth / 2 > 0 ? fifo_depth / 2 : 1; }
constexpr bool service_due(bool reverse, int level, int fifo_depth) {
    return reverse ? level >= service_threshold(fifo_depth) : fifo_depth - level >= service_threshold(fifo_depth);
}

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
    if (!(dcr & ECP_DCR_STROBE) || mode == ECP_MODE_ECP) pins |= PIN_NSTROBE;
    if (!(dcr & ECP_DCR_AUTOFD) || mode == ECP_MODE_ECP) pins |= PIN_NAUTOFD;
    if (dcr & ECP_DCR_INIT) pins |= PIN_NINIT;
    if (!(dcr & ECP_DCR_SELECTIN)) pins |= PIN_NSELECTIN;
    return pins;
}

// The status register of a port whose inputs see `peer_pins` through the
// crossed cable: nStrobe -> nAck, nAutoFd -> Busy (inverted by the port in
// bit 7), nInit -> PError, nSelectIn -> nFault; Select is unwired.
constexpr std::uint8_t dsr_of(std::uint8_t peer_pins) {
    std::uint8_t dsr = ECP_DSR_SELECT | DSR_LOW_BITS;
    if (!(peer_pins & PIN_NAUTOFD)) dsr |= ECP_DSR_NBUSY;
    if (peer_pins & PIN_NSTROBE) dsr |= ECP_DSR_NACK;
    if (peer_pins & PIN_NINIT) dsr |= ECP_DSR_PERROR;
    if (peer_pins & PIN_NSELECTIN) dsr |= ECP_DSR_NFAULT;
    return dsr;
}

}  // namespace sim
