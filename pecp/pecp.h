// The pecp port driver and FIFO block transfer: finds the ECP port, reads its
// configuration, sets the line states that frame each packet, and moves byte
// runs through the ECP data FIFO in loads of its depth.
//
// Conventions: every register access goes through plat_inb/plat_outb/
// plat_outsb; every write to the DCR or ECR is a read-modify-write that keeps
// the bits the operation does not name. Operations return an int result code
// (0 = success), predicates bool, line states nothing. Nothing here prints.
// The registers, their bits and the ECR modes are the port's own
// (common/ecp_port.h): each register is at pecp_base plus its ECP_REG_*
// offset.
#pragma once

#include <cstdint>

#include "common/ecp_port.h"

// ---------------------------------------------------------------- status word
// pecp_status(): DSR bits 7..3 (the input pins, which the crossed cable
// joins to the peer's control lines), bit 2 zero, ECR bits 1..0.
constexpr std::uint8_t PECP_STATUS_NBUSY = ECP_DSR_NBUSY;    // Busy inverted: 1 while the peer's nAutoFd is low (asserted)
constexpr std::uint8_t PECP_STATUS_NACK = ECP_DSR_NACK;      // nAck: the peer's nStrobe level
constexpr std::uint8_t PECP_STATUS_PERROR = ECP_DSR_PERROR;  // PError: the peer's nInit level
constexpr std::uint8_t PECP_STATUS_SELECT = ECP_DSR_SELECT;  // Select: not wired, reads high
constexpr std::uint8_t PECP_STATUS_NFAULT = ECP_DSR_NFAULT;  // nFault: the peer's nSelectIn level
constexpr std::uint8_t PECP_STATUS_PINS = ECP_DSR_PINS;      // bits 7..3: the DSR's input pins
constexpr std::uint8_t PECP_STATUS_FULL = ECP_ECR_FULL;      // bit 1: FIFO full
constexpr std::uint8_t PECP_STATUS_EMPTY = ECP_ECR_EMPTY;    // bit 0: FIFO empty

// The peer's state: status bits 7..5 (Busy inverted, nAck, PError), which
// its line state sets (see the line states below).
constexpr std::uint8_t PECP_PEER_LINES = PECP_STATUS_NBUSY | PECP_STATUS_NACK | PECP_STATUS_PERROR;
constexpr std::uint8_t PECP_PEER_REQUEST = 0x20;  // 001: the peer wants to send (pecp_request)
constexpr std::uint8_t PECP_PEER_READY = 0x40;    // 010: the peer takes bytes (pecp_start_receive)
constexpr std::uint8_t PECP_PEER_DONE = 0x00;     // 000: the peer listens (pecp_listen, pecp_idle)
constexpr std::uint8_t PECP_PEER_SENDING = 0x60;  // 011: the peer's port is in its sending state (pecp_start_send)

// ECR modes (bits 7..5)
constexpr int PECP_MODE_PS2 = ECP_MODE_PS2;        // between transfers; entering it empties the FIFO
constexpr int PECP_MODE_ECP = ECP_MODE_ECP;        // FIFO transfer
constexpr int PECP_MODE_TEST = ECP_MODE_TEST;      // FIFO depth measurement
constexpr int PECP_MODE_CONFIG = ECP_MODE_CONFIG;  // cnfgA / cnfgB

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

void pecp_set_mode(int mode);         // mode 0..7: ECR = (ECR & 0x1F) | mode << 5
void pecp_set_reverse(int reverse);   // 0 or ECP_DCR_REVERSE
// Bits 7..3: DSR bits 7..3; bit 2: 0; bits 1..0: ECR bits 1..0.
std::uint8_t pecp_status();

// What the peer's line state reads as here (status & PECP_PEER_LINES).
bool pecp_peer_requests();  // PECP_PEER_REQUEST
bool pecp_peer_ready();     // PECP_PEER_READY
bool pecp_peer_done();      // PECP_PEER_DONE
bool pecp_peer_sending();   // PECP_PEER_SENDING

// Line states: what each drives, and what the peer reads (its status bits
// 7..5). Lines not named keep their level.
// PS/2 mode, reverse; nStrobe low, nAutoFd high, nInit low: the peer reads
// done (000).
void pecp_listen();
// From listening, nInit released (high): the peer reads a request (001).
void pecp_request();
// nStrobe, nAutoFd and nInit high, then ECP mode forward: the peer reads 011
// (no state) while the chip clocks the FIFO's bytes out.
void pecp_start_send();
// nStrobe and nAutoFd high, nInit low, then ECP mode reverse: the peer reads
// ready (010), and keeps reading it while the chip clocks bytes in.
void pecp_start_receive();
// PS/2 mode, reverse; nSelectIn released (high), then listening: the peer
// reads done (000), nFault high. The state between exchanges.
void pecp_idle();
// nStrobe low first, PS/2 mode (the FIFO emptied), then idle: the peer
// reads done (000) at once, whatever state this side was in.
void pecp_abort();
// PS/2 mode; the lines as they are.
void pecp_release();
// The four control lines set by hand (the signal-line test): the DCR bits
// of `mask` among ECP_DCR_LINES become those of `lines`; every other DCR bit
// is kept, the direction and the interrupt enable among them. Out of ECP
// mode the DCR drives the pins, so the peer reads the change at once.
void pecp_set_lines(std::uint8_t mask, std::uint8_t lines);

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

// The port is already in the matching ECP state. PECP_OK or
// PECP_E_TIMEOUT; on a time-out the bytes read so far stay in the buffer.
[[nodiscard]] int pecp_write(const std::uint8_t* data, std::int32_t len);
[[nodiscard]] int pecp_read(std::uint8_t* data, std::int32_t len);
[[nodiscard]] int pecp_write_tail(const std::uint8_t* data, std::int32_t len);
[[nodiscard]] int pecp_read_tail(std::uint8_t* data, std::int32_t len);
