// The chip's registers as a driver reaches them: one access by I/O address,
// dispatched by register offset, with fast paths for what a FIFO transfer
// does most (the bytes of a run, a status read of an untraced, untimed
// port). The ECP data FIFO's bytes all go through a run's cursor
// (fifo_run.h), begun as the line asks (read_ecp_fifo, write_ecp_fifo);
// mode and direction changes take the cable's mutex.
#include <cassert>

#include "sim/fifo_run.h"
#include "sim/internal.h"
#include "sim/machine.h"
#include "sim/trace.h"

namespace sim {
namespace {

// A port that is neither traced nor timed takes the fast paths.
bool untraced_untimed(const Machine* m) { return !m->trace && !m->io_ns; }

// A byte's access to a FIFO: its trace is the byte itself.
bool fifo_byte_access(const ChipState* c, std::uint16_t offset) {
    const int mode = mode_of(c);
    return (offset == ECP_REG_FIFO && (mode == ECP_MODE_ECP || mode == ECP_MODE_TEST)) || (offset == ECP_REG_DATA && mode == ECP_MODE_ECP);
}

// A bus cycle of io_ns: an access waits until the one before it has had its
// cycle, then holds the bus for io_ns. What the program does between two
// accesses overlaps the cycle before, as the simulator's own work for an
// access does, so that a run of accesses takes io_ns each, however much of
// that the simulation itself spends. A traced or timed port publishes every
// access at once, so the trace shows each byte where it is.
// Under clock=virtual the cycle is charged to the program's virtual clock.
// `at`: when a timed access began its bus cycle; 0 on a port without io_ns
// (whoever needs the time, a paced line set going by the access, reads it).
struct Access {
    Machine* m;
    std::uint16_t offset;
    std::uint64_t at = 0;
    Access(Machine* machine, std::uint16_t off) : m(machine), offset(off) {
        if (!m->io_ns) return;
        if (m->world) {
            // The virtual clock: the access takes place once its cycle is
            // charged. A read made again, after the other program caught
            // up, is the same bus cycle as the one it replaces.
            const bool again = m->read_again && off == m->last_offset;
            m->read_again = false;
            m->last_offset = off;
            if (!again && !world_charge(*m->world, m->end, m->io_ns)) world_broke(m);
            at = m->clock.now();
            return;
        }
        // The host's clock: a program that has left its world (on its way
        // out) still takes a bus cycle per access, on no one's clock.
        auto host_ns = [] { return host_now_ns(); };
        std::uint64_t now = host_ns();
        while (now < m->bus_free_ns) now = host_ns();
        m->bus_free_ns = now + m->io_ns;
        at = now;
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() {
        if (!untraced_untimed(m) && g_unpublished_run == m) publish(m);
        if (m->trace) chip_trace_sample(m, fifo_byte_access(m->me, offset));
    }
};

}  // namespace

// The service interrupt event: the chip sets serviceIntr itself when the
// threshold is met with dmaEn and serviceIntr clear, in ECP and test mode.
// A program here cannot take the IRQ; it sees the bit (and the trace does).
// The chip looks at every access, before it acts, and at every ECR read: a
// driver that clears the bit while the threshold is met finds it set again
// at its next look, and the trace shows the event as a rise.
void check_service(Machine* m, int level) {
    ChipState* me = m->me;
    if (me->ecr & (ECP_ECR_SERVICE_INTR | ECP_ECR_DMA_EN)) return;
    const int mode = mode_of(me);
    if (mode != ECP_MODE_ECP && mode != ECP_MODE_TEST) return;
    if (service_due(reverse_of(me), level, me->hw.fifo)) poke(me->ecr, static_cast<std::uint8_t>(me->ecr | ECP_ECR_SERVICE_INTR));
}

std::uint8_t ecr_now(Machine* m) {
    ChipState* me = m->me;
    Line* d = fifo_line(m);
    if (mode_of(me) == ECP_MODE_ECP && (d->ctl.load(std::memory_order_acquire) & CTL_FAULTY)) {
        // A poll of a faulty line mostly finds no byte due: it takes the
        // mutex only when one is, so that it does not fight the other
        // program, which takes it for every byte it moves. (A line that is
        // only paced needs neither: its clock tells the level.)
        const std::uint64_t now = m->clock.now();
        if (byte_due(d, now)) {
            CableLock guard(m->cable);
            advance(d, now);
        }
    }
    const int level = fifo_level(m);
    if (!(me->ecr & (ECP_ECR_SERVICE_INTR | ECP_ECR_DMA_EN))) check_service(m, level);
    return static_cast<std::uint8_t>(me->ecr | ecr_fifo_bits(level, me->hw.fifo, me->hw.nofull));
}

namespace {

// The ECP FIFO's bytes, one access path per direction: a run on the
// line's cursor (fifo_run.h), begun the way the line asks.
//  - fast: a run takes what it knows has crossed, or fills the room it
//    knows of, and looks again only when that is used up;
//  - paced: every access that reaches the full path looks afresh and
//    begins the run again there, since it may end a rest of the line;
//  - faulty: bytes land under the cable's mutex, each through the fault
//    shim (advance, land_byte); a run of one byte, published at once.

// A paced line's run (re)begins at each access of the full path. The
// bytes before X are the receiver's alone and the places from W on the
// sender's; the run takes the bytes, or fills the room, seen now. A read
// of a full FIFO, or a write with nothing left to send, ends a rest of the
// line and sets its clock going from `at`. False when the FIFO has no byte
// (a receiver) or no room (a sender).
bool begin_paced_run(Machine* m, Line* d, std::uint32_t ctl, std::uint64_t at, bool sender) {
    const std::uint64_t made = at ? at : m->clock.now();
    RunCursor& c = sender ? m->send : m->recv;
    if (c.open) publish(m);  // a run that came back here: its bytes go out first
    const LineLook k = d->look(ctl, m->clock);
    if (sender) {
        if (k.sender_holds() >= m->me->hw.fifo) return false;                        // full: takes no more
        if (signed_gap(k.w, k.x) <= 0) restart_line(d, true, made, m->clock);       // nothing on the wire either
    } else {
        const std::int64_t held = k.receiver_holds();
        if (held <= 0) return false;
        if (held >= d->recv_depth.load(std::memory_order_relaxed)) restart_line(d, false, made, m->clock);
    }
    begin_run(m, c, sender ? k.w : k.r, k.x);
    return true;
}

// A faulty line's run: one byte's place, found under the mutex once the
// bytes due by now have landed. The caller takes or puts the byte and
// publishes before the lock goes.
bool begin_faulty_run(Machine* m, Line* d, std::uint32_t ctl, bool sender) {
    RunCursor& c = sender ? m->send : m->recv;
    if (c.open) publish(m);  // a run begun before the line turned faulty
    advance(d, m->clock.now());
    const LineLook k = d->look(ctl, m->clock);
    if (sender ? k.sender_holds() >= m->me->hw.fifo : k.receiver_holds() <= 0) return false;
    begin_run(m, c, sender ? k.w : k.r, k.x);
    return true;
}

// A fast receiving run: a new one starts from a look; one that has read
// what it knew to have crossed publishes its R and looks again.
bool receive_fast(Machine* m, Line* d, std::uint32_t ctl) {
    RunCursor& c = m->recv;
    if (!c.open) {
        const LineLook k = d->look(ctl, m->clock);
        begin_run(m, c, k.r, k.x);
    }
    if (signed_gap(c.limit, c.pos) > 0) return true;
    publish_run(m, c, d->r);
    c.limit = d->look(ctl, m->clock).x;
    return signed_gap(c.limit, c.pos) > 0;
}

// A fast sending run: the crossing point by what is known of the receiver;
// a stale view only makes the FIFO look fuller, so it looks again before
// refusing.
bool send_fast(Machine* m, Line* d, std::uint32_t ctl) {
    RunCursor& c = m->send;
    if (!c.open) {
        begin_run(m, c, d->w.load(std::memory_order_relaxed), 0);
        c.seen = d->r.load(std::memory_order_acquire);
    }
    const std::int64_t depth = m->me->hw.fifo;
    auto crossing = [&] { return d->crossing(LineLook{.ctl = ctl, .w = c.pos, .r = c.seen}); };
    std::uint64_t x = crossing();
    if (signed_gap(c.pos, x) >= depth) {
        c.seen = d->r.load(std::memory_order_acquire);
        x = crossing();
    }
    if (signed_gap(x, c.pos) > 0) c.pos = x;  // a flush raced the receiver: resume behind it
    return signed_gap(c.pos, x) < depth;      // full: takes no more
}

std::uint8_t read_ecp_fifo(Machine* m, std::uint64_t at) {
    ChipState* me = m->me;
    if (!reverse_of(me)) return me->last_read;  // forward: the FIFO is not read back
    Line* d = m->in;
    const std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    Line::Slot slot;
    if (!(ctl & CTL_SLOW)) {
        if (!receive_fast(m, d, ctl)) return me->last_read;
        slot = take_byte(m);
    } else if (!(ctl & CTL_FAULTY)) {
        if (!begin_paced_run(m, d, ctl, at, false)) return me->last_read;
        slot = take_byte(m);
    } else {
        CableLock guard(m->cable);
        if (!begin_faulty_run(m, d, ctl, false)) return me->last_read;
        slot = take_byte(m);
        publish(m);
    }
    me->last_read = slot.v;
    if (m->trace) trace_byte(m->trace, false, slot.v, slot.command);
    return slot.v;
}

// A data byte (ecpDFifo) or a command byte (ecpAFifo): both queue in the one
// FIFO, in the order written.
void write_ecp_fifo(Machine* m, std::uint8_t value, bool command, std::uint64_t at) {
    if (reverse_of(m->me)) return;  // reverse: the chip fills the FIFO from the cable
    Line* d = m->out;
    const std::uint32_t ctl = d->ctl.load(std::memory_order_acquire);
    if (!(ctl & CTL_SLOW)) {
        if (!send_fast(m, d, ctl)) return;
        put_byte(m, value, command);
    } else if (!(ctl & CTL_FAULTY)) {
        if (!begin_paced_run(m, d, ctl, at, true)) return;
        put_byte(m, value, command);
    } else {
        CableLock guard(m->cable);
        if (!begin_faulty_run(m, d, ctl, true)) return;
        put_byte(m, value, command);
        publish(m);
    }
    if (m->trace) trace_byte(m->trace, true, value, command);
}

std::uint8_t read_fifo_register(Machine* m, std::uint64_t at) {
    ChipState* me = m->me;
    switch (mode_of(me)) {
    case ECP_MODE_ECP:
        return read_ecp_fifo(m, at);
    case ECP_MODE_TEST: {
        if (me->test_level == 0) return me->last_read;
        std::uint8_t value = me->test_fifo[me->test_head];
        me->test_head = (me->test_head + 1) % sizeof me->test_fifo;
        poke(me->test_level, me->test_level - 1);
        me->last_read = value;
        return value;
    }
    case ECP_MODE_CONFIG:  // cnfgA: the PWord size; an ISA-style chip, no bytes in the pipeline
        return static_cast<std::uint8_t>((me->hw.pword << ECP_CNFGA_PWORD_SHIFT) & ECP_CNFGA_PWORD_MASK);
    default:
        return 0xFF;
    }
}

void write_fifo_register(Machine* m, std::uint8_t value, std::uint64_t at) {
    ChipState* me = m->me;
    switch (mode_of(me)) {
    case ECP_MODE_ECP:
        write_ecp_fifo(m, value, false, at);
        return;
    case ECP_MODE_TEST:
        if (me->test_level >= me->hw.fifo) return;  // full: takes no more
        me->test_fifo[(me->test_head + static_cast<std::uint32_t>(me->test_level)) % sizeof me->test_fifo] = value;
        poke(me->test_level, me->test_level + 1);
        if (m->trace) trace_byte(m->trace, true, value, false);
        return;
    default:
        return;  // cnfgA is read-only; modes 000/001 have no FIFO here
    }
}

// base+0: the data register's latch in modes 000 and 001 (a read gives the
// lines: the latch while the port drives them, else what the other port
// drives), ecpAFifo in mode 011; nothing in the other modes.
std::uint8_t read_data_register(Machine* m) {
    const int mode = mode_of(m->me);
    if (mode != ECP_MODE_SPP && mode != ECP_MODE_PS2) return 0xFF;
    return data_lines(m->cable, m->end, m->clock);
}

void write_data_register(Machine* m, std::uint8_t value, std::uint64_t at) {
    ChipState* me = m->me;
    switch (mode_of(me)) {
    case ECP_MODE_ECP:
        write_ecp_fifo(m, value, true, at);
        return;
    case ECP_MODE_SPP:
    case ECP_MODE_PS2:
        if (me->data == value) return;
        poke(me->data, value);  // the other program may be reading the lines
        if (!reverse_of(me)) notify_other_end(m);
        return;
    default:
        return;
    }
}

void write_ecr(Machine* m, std::uint8_t value) {
    ChipState* me = m->me;
    int from = mode_of(me);
    int to = value >> ECP_ECR_MODE_SHIFT;
    std::uint8_t stored = value & ECP_ECR_WRITABLE;
    if (to == from) {
        poke(me->ecr, stored);
        return;
    }
    bool from_base = from == ECP_MODE_SPP || from == ECP_MODE_PS2;
    bool to_base = to == ECP_MODE_SPP || to == ECP_MODE_PS2;
    if (!from_base && !to_base) {
        // Real chips misbehave when a FIFO mode is changed to another without
        // passing through 000 or 001; this one refuses the write.
        if (m->trace) trace_note(m->trace, "mode change without passing through 000/001 ignored");
        return;
    }
    CableLock guard(m->cable);
    if (to_base) flush_fifo(m->cable, m->end, m->clock);
    poke(me->ecr, stored);
    if (to == ECP_MODE_ECP) mark_lines(m->cable, m->end);
    update_pins(me);
    cable_relink(m->cable, m->clock);
    notify_other_end(m);
}

void write_dcr(Machine* m, std::uint8_t value) {
    ChipState* me = m->me;
    value &= DCR_STORED;
    if (!me->hw.bidir) value &= static_cast<std::uint8_t>(~ECP_DCR_REVERSE);  // a port without a working direction bit
    const bool turned = reverse_in(mode_of(me), me->dcr) != reverse_in(mode_of(me), value);
    if (!turned) {
        poke(me->dcr, value);
        if (update_pins(me)) notify_other_end(m);
        return;
    }
    CableLock guard(m->cable);
    if (mode_of(me) == ECP_MODE_ECP) {
        // The direction is to be set before ECP mode is entered; turned in
        // ECP mode, the chip resets its FIFO.
        if (m->trace) trace_note(m->trace, "direction changed in ECP mode: FIFO reset");
        flush_fifo(m->cable, m->end, m->clock);
        mark_lines(m->cable, m->end);
    }
    poke(me->dcr, value);
    update_pins(me);
    cable_relink(m->cable, m->clock);
    notify_other_end(m);
}

}  // namespace

namespace {

// Every access but the bytes of a run and the status of an untraced,
// untimed port. Out of line, so that the hot paths in io_read and io_write
// stay small.
[[gnu::noinline]] std::uint8_t read_register(Machine* m, std::uint16_t port) {
    std::uint16_t offset = static_cast<std::uint16_t>(port - m->base);
    Access access(m, offset);
    settle_before(m, offset);
    if (!(m->me->ecr & (ECP_ECR_SERVICE_INTR | ECP_ECR_DMA_EN))) check_service(m, fifo_level(m));
    switch (offset) {
    case ECP_REG_DATA:
        return read_data_register(m);
    case ECP_REG_DSR:
        return dsr_of(static_cast<std::uint8_t>(m->peer->pins.load(std::memory_order_acquire)));
    case ECP_REG_DCR:
        return m->me->dcr;
    case ECP_REG_FIFO:
        return read_fifo_register(m, access.at);
    case ECP_REG_CNFGB:
        if (mode_of(m->me) != ECP_MODE_CONFIG) return 0xFF;
        return static_cast<std::uint8_t>((m->me->hw.intr ? ECP_CNFGB_INTR_LINE : 0) |
                                         ((m->me->hw.irq_field << ECP_CNFGB_IRQ_SHIFT) & ECP_CNFGB_IRQ_MASK) |
                                         (m->me->hw.dma_field & ECP_CNFGB_DMA_MASK));
    case ECP_REG_ECR:
        return ecr_now(m);
    default:
        return 0xFF;
    }
}

[[gnu::noinline]] void write_register(Machine* m, std::uint16_t port, std::uint8_t value) {
    std::uint16_t offset = static_cast<std::uint16_t>(port - m->base);
    Access access(m, offset);
    settle_before(m, offset);
    if (!(m->me->ecr & (ECP_ECR_SERVICE_INTR | ECP_ECR_DMA_EN))) check_service(m, fifo_level(m));
    switch (offset) {
    case ECP_REG_DATA:
        write_data_register(m, value, access.at);
        return;
    case ECP_REG_DCR:
        write_dcr(m, value);
        return;
    case ECP_REG_FIFO:
        write_fifo_register(m, value, access.at);
        return;
    case ECP_REG_ECR:
        write_ecr(m, value);
        return;
    default:
        return;  // DSR is read-only; cnfgB is not written by anyone here
    }
}

}  // namespace

std::uint8_t io_read(Machine* m, std::uint16_t port) {
    if (!m || !m->plugged) return 0xFF;
    if (untraced_untimed(m)) {
        if (m->recv.open && port == m->base + ECP_REG_FIFO) {
            std::uint8_t value;
            if (fast_fifo_read(m, value)) return value;
        } else if (port == m->base + ECP_REG_ECR && !g_unpublished_run) {
            return ecr_now(m);  // what a FIFO transfer polls
        }
    }
    return read_register(m, port);
}

void io_write(Machine* m, std::uint16_t port, std::uint8_t value) {
    if (!m || !m->plugged) return;
    if (m->send.open && port == m->base + ECP_REG_FIFO && untraced_untimed(m) && fast_fifo_write(m, value)) return;
    write_register(m, port, value);
}

// The string ends the run: its bytes are on their way when it returns.
void io_write_string(Machine* m, std::uint16_t port, const std::uint8_t* bytes, std::size_t count) {
    assert(bytes || count == 0);
    for (std::size_t i = 0; i < count; ++i) io_write(m, port, bytes[i]);
    if (m && m->plugged && g_unpublished_run == m) publish(m);
}

}  // namespace sim
