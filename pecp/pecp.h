// The pecp port driver and FIFO block transfer: finds the ECP port, reads its
// configuration, sets the line states that frame each packet, and moves byte
// runs through the ECP data FIFO in loads of its depth.
//
// Conventions: every register access goes through plat_inb/plat_outb/
// plat_outsb; every write to the DCR or ECR is a read-modify-write that keeps
// the bits the operation does not name. Operations return an int result code
// (0 = success), predicates bool, line states nothing. Nothing here prints.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- registers
// Offsets from pecp_base.
constexpr std::uint16_t PECP_REG_DSR = 0x001;    // status: bits 7..3 are the input pins
constexpr std::uint16_t PECP_REG_DCR = 0x002;    // control: drives the output pins out of ECP mode
constexpr std::uint16_t PECP_REG_FIFO = 0x400;   // ecpDFifo (mode 011), tFifo (mode 110)
constexpr std::uint16_t PECP_REG_CNFGA = 0x400;  // configuration mode (111) only
constexpr std::uint16_t PECP_REG_CNFGB = 0x401;  // configuration mode (111) only
constexpr std::uint16_t PECP_REG_ECR = 0x402;    // extended control

// ECR
constexpr std::uint8_t PECP_ECR_EMPTY = 0x01;    // bit 0: FIFO empty
constexpr std::uint8_t PECP_ECR_FULL = 0x02;     // bit 1: FIFO full
constexpr std::uint8_t PECP_ECR_MODE_MASK = 0xE0;
constexpr std::uint8_t PECP_ECR_PROBE = 0x34;    // mode 001, nErrIntrEn, serviceIntr: DMA and interrupts off
constexpr std::uint8_t PECP_ECR_PROBE_BACK = 0x35;

// DCR
constexpr std::uint8_t PECP_DCR_STROBE = 0x01;   // 1: nStrobe asserted (pin 1 low)
constexpr std::uint8_t PECP_DCR_AUTOFD = 0x02;   // 1: nAutoFd asserted (pin 14 low)
constexpr std::uint8_t PECP_DCR_INIT = 0x04;     // 1: nInit deasserted (pin 16 high)
constexpr std::uint8_t PECP_DCR_SELECT = 0x08;   // 1: nSelectIn asserted (pin 17 low)
constexpr std::uint8_t PECP_DCR_REVERSE = 0x20;  // 1: reverse, the port reads the data lines

// ECR modes (bits 7..5)
constexpr int PECP_MODE_PS2 = 1;     // between transfers; entering it empties the FIFO
constexpr int PECP_MODE_ECP = 3;     // FIFO transfer
constexpr int PECP_MODE_TEST = 6;    // FIFO depth measurement
constexpr int PECP_MODE_CONFIG = 7;  // cnfgA / cnfgB

// ---------------------------------------------------------------- probe

// Probe flags; 0 is a fully usable port.
constexpr int PROBE_NOT_FOUND = 0x0F;      // returned alone; callers test any of bits 3..0
constexpr int PROBE_INTR_CONFLICT = 0x10;  // warning
constexpr int PROBE_NO_BIDIR = 0x20;       // fatal
constexpr int PROBE_NOT_8BIT = 0x40;       // fatal
constexpr int PROBE_SMALL_FIFO = 0x80;     // fatal: 7 bytes or fewer
constexpr int PROBE_IRQ_DEFAULT = 0x100;   // warning: jumper-set IRQ, pecp_irq = 7
constexpr int PROBE_DMA_DEFAULT = 0x200;   // warning: jumper-set DMA, pecp_dma = 1
constexpr int PROBE_FIFO_NO_FULL = 0x400;  // fatal: FIFO took PECP_FIFO_PROBE_MAX bytes without reporting full
constexpr int PROBE_BIG_FIFO = 0x800;      // fatal: FIFO deeper than a packet header can announce (255)

// The FIFO depth loop gives up after this many bytes (a chip that never
// reports full would hold the probe for ever). pecp_fifo_size is then 0.
constexpr int PECP_FIFO_PROBE_MAX = 1024;
// The deepest FIFO whose depth fits a header's one-byte unit_size.
constexpr int PECP_FIFO_MAX_UNIT = 255;

// Configuration, process-wide, 0 at start, written only by pecp_probe.
extern std::int32_t pecp_base;       // 0x378, 0x278 or 0x3BC
extern std::int32_t pecp_pword;      // cnfgA bits 6..4
extern std::int32_t pecp_irq;        // 7 when jumper-set
extern std::int32_t pecp_dma;        // 1 when jumper-set
extern std::int32_t pecp_fifo_size;  // measured depth in bytes

[[nodiscard]] int pecp_probe();

void pecp_set_mode(int mode);         // ECR = (ECR & 0x1F) | mode << 5
void pecp_set_reverse(int reverse);   // 0 or PECP_DCR_REVERSE
// Bits 7..3: DSR bits 7..3; bit 2: 0; bits 1..0: ECR bits 1..0.
std::uint8_t pecp_status();

// What the peer's line state reads as here (status bits 7..5).
bool pecp_peer_requests();  // 001
bool pecp_peer_ready();     // 010
bool pecp_peer_done();      // 000
bool pecp_peer_sending();   // 011: its port is in the sending state

// Line states.
void pecp_listen();
void pecp_request();
void pecp_start_send();
void pecp_start_receive();
void pecp_idle();
void pecp_abort();
void pecp_release();

// ---------------------------------------------------------------- FIFO transfer

constexpr std::uint32_t PECP_FIFO_TICKS = 3;  // budget of each FIFO wait

// Link result codes (one integer space with the programs' own codes 7..10).
constexpr int PECP_OK = 0;
constexpr int PECP_E_TIMEOUT = 1;  // a FIFO wait ran out
constexpr int PECP_E_HEADER = 2;   // no magic within two shifts, bad checksum, or a header this side cannot take
constexpr int PECP_E_CRC = 3;      // payload CRC mismatch
constexpr int PECP_E_NOACK = 4;    // peer not ready within PKT_WAIT_TICKS of the request
constexpr int PECP_E_NOEND = 5;    // peer not done within PKT_WAIT_TICKS of the last byte
constexpr int PECP_E_NOREQ = 6;    // no request from the peer within PKT_WAIT_TICKS

// The port is already in the matching ECP state. 0 or PECP_E_TIMEOUT; on a
// time-out the bytes read so far stay in the buffer.
[[nodiscard]] int pecp_write(const std::uint8_t* data, std::int32_t len);
[[nodiscard]] int pecp_read(std::uint8_t* data, std::int32_t len);
[[nodiscard]] int pecp_write_tail(const std::uint8_t* data, std::int32_t len);
[[nodiscard]] int pecp_read_tail(std::uint8_t* data, std::int32_t len);
