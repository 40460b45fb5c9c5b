// The ECP parallel port as the hardware defines it: where a PC puts one, the
// register map from the port's I/O base, the bits of every register and the
// ECR's modes. The one place these facts are written: the link library's
// driver, the simulated chip and the real-port backend all read them here,
// so that none of them can drift from the others.
#pragma once

#include <array>
#include <cstdint>

// ---------------------------------------------------------------- where
// The three I/O bases a PC gives a parallel port (LPT1..LPT3 in the usual
// BIOS order). Nothing else is ever probed or touched.
inline constexpr std::array<std::uint16_t, 3> ECP_PORT_BASES = {0x378, 0x278, 0x3BC};

// ---------------------------------------------------------------- registers
// Offsets from the base. Every other offset of a real chip may decode to
// anything; the driver never touches one.
constexpr std::uint16_t ECP_REG_DATA = 0x000;   // data register (modes 000/001); ecpAFifo (mode 011)
constexpr std::uint16_t ECP_REG_DSR = 0x001;    // status: bits 7..3 are the input pins
constexpr std::uint16_t ECP_REG_DCR = 0x002;    // control: drives the output pins out of ECP mode
constexpr std::uint16_t ECP_REG_FIFO = 0x400;   // ecpDFifo (mode 011), tFifo (mode 110)
constexpr std::uint16_t ECP_REG_CNFGA = 0x400;  // cnfgA: the same address, configuration mode (111) only
constexpr std::uint16_t ECP_REG_CNFGB = 0x401;  // cnfgB: configuration mode (111) only
constexpr std::uint16_t ECP_REG_ECR = 0x402;    // extended control register

// ---------------------------------------------------------------- DSR
constexpr std::uint8_t ECP_DSR_NBUSY = 0x80;     // Busy inverted: 1 when pin 11 is low
constexpr std::uint8_t ECP_DSR_NACK = 0x40;      // nAck, pin 10 level
constexpr std::uint8_t ECP_DSR_PERROR = 0x20;    // PError, pin 12 level
constexpr std::uint8_t ECP_DSR_SELECT = 0x10;    // Select, pin 13 level
constexpr std::uint8_t ECP_DSR_NFAULT = 0x08;    // nFault, pin 15 level
constexpr std::uint8_t ECP_DSR_NIRQ = 0x04;      // 1: no nAck interrupt pending
constexpr std::uint8_t ECP_DSR_RESERVED = 0x02;  // reserved, reads 1
constexpr std::uint8_t ECP_DSR_TIMEOUT = 0x01;   // EPP time-out
constexpr std::uint8_t ECP_DSR_PINS = 0xF8;      // bits 7..3: the input pins

// ---------------------------------------------------------------- DCR
constexpr std::uint8_t ECP_DCR_STROBE = 0x01;    // 1: nStrobe asserted (pin 1 low)
constexpr std::uint8_t ECP_DCR_AUTOFD = 0x02;    // 1: nAutoFd asserted (pin 14 low)
constexpr std::uint8_t ECP_DCR_INIT = 0x04;      // 1: nInit deasserted (pin 16 high)
constexpr std::uint8_t ECP_DCR_SELECTIN = 0x08;  // 1: nSelectIn asserted (pin 17 low)
constexpr std::uint8_t ECP_DCR_LINES = 0x0F;     // bits 3..0: the four control outputs above
constexpr std::uint8_t ECP_DCR_IRQ_EN = 0x10;    // nAck interrupt enable
constexpr std::uint8_t ECP_DCR_REVERSE = 0x20;   // direction: 1 = reverse, the port reads the data lines
constexpr std::uint8_t ECP_DCR_POWER_ON = 0x0C;  // as a BIOS leaves a printer port: nInit high, nSelectIn low

// ---------------------------------------------------------------- ECR
constexpr std::uint8_t ECP_ECR_EMPTY = 0x01;         // FIFO empty (read-only)
constexpr std::uint8_t ECP_ECR_FULL = 0x02;          // FIFO full (read-only)
constexpr std::uint8_t ECP_ECR_SERVICE_INTR = 0x04;  // serviceIntr: 1 disables the service interrupt
constexpr std::uint8_t ECP_ECR_DMA_EN = 0x08;        // dmaEn: 1 hands the FIFO to the DMA channel
constexpr std::uint8_t ECP_ECR_NERR_INTR = 0x10;     // nErrIntrEn: 1 disables the error interrupt
constexpr std::uint8_t ECP_ECR_MODE_MASK = 0xE0;     // mode field, bits 7..5
constexpr int ECP_ECR_MODE_SHIFT = 5;
constexpr std::uint8_t ECP_ECR_WRITABLE = 0xFC;      // bits 1..0 ignore writes
constexpr std::uint8_t ECP_ECR_POWER_ON = 0x15;      // mode 000, interrupts off, FIFO empty

// ECR modes (bits 7..5).
constexpr int ECP_MODE_SPP = 0;     // 000 standard: forward only, FIFO reset
constexpr int ECP_MODE_PS2 = 1;     // 001 byte mode: bidirectional, FIFO reset
constexpr int ECP_MODE_PPFIFO = 2;  // 010 parallel port FIFO
constexpr int ECP_MODE_ECP = 3;     // 011 ECP: the FIFO and the hardware handshake
constexpr int ECP_MODE_EPP = 4;     // 100 EPP
constexpr int ECP_MODE_RSVD = 5;    // 101 reserved
constexpr int ECP_MODE_TEST = 6;    // 110 test: FIFO fills and drains by the CPU only
constexpr int ECP_MODE_CONFIG = 7;  // 111 configuration: cnfgA / cnfgB visible

// ---------------------------------------------------------------- cnfgA / cnfgB
constexpr std::uint8_t ECP_CNFGA_PWORD_MASK = 0x70;  // bits 6..4: 0 16-bit, 1 8-bit, 2 32-bit
constexpr int ECP_CNFGA_PWORD_SHIFT = 4;
constexpr std::uint8_t ECP_CNFGB_COMPRESS = 0x80;    // RLE compression supported
constexpr std::uint8_t ECP_CNFGB_INTR_LINE = 0x40;   // value on the interrupt line; 0 = a conflict
constexpr std::uint8_t ECP_CNFGB_IRQ_MASK = 0x38;    // bits 5..3: IRQ field
constexpr int ECP_CNFGB_IRQ_SHIFT = 3;
constexpr std::uint8_t ECP_CNFGB_DMA_MASK = 0x07;    // bits 2..0: DMA field
// The IRQ and DMA channel each field names; 0: set by jumper, the chip
// cannot tell.
inline constexpr int ECP_IRQ_OF_FIELD[8] = {0, 7, 9, 10, 11, 14, 15, 5};
inline constexpr int ECP_DMA_OF_FIELD[8] = {0, 1, 2, 3, 0, 5, 6, 7};
