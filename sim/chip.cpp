// The ECP port chip model as a whole: power-on reset, the pins and data lines
// it drives, and its trace samples. The register dispatch is in registers.cpp,
// the line between two chips and its crossing rule in line.h, pacing and
// faults in link.cpp, runs of FIFO accesses in fifo_run.cpp, a polling
// program's sleep in futex_wait.cpp.
//
// Status reads and FIFO accesses of a fast or paced line take no lock and
// make no system call but a paced line's clock read: they are what a driver
// polls. Mode switches, direction changes and power-on are rare; they take
// the cable's mutex. A faulty line (the receiving machine injects faults)
// takes the mutex for every byte it moves, since bytes then land one by one
// and may change as they do. A program with nothing to do but poll sleeps
// on a futex in the cable, and whatever the other program changes wakes it
// (machine_wait, notify_other_end).
#include "sim/internal.h"
#include "sim/machine.h"
#include "sim/trace.h"

namespace sim {

// The data lines: in reverse (DCR bit 5, modes other than 000) the port lets
// go of them; forward it drives its latch, except in ECP mode, where each byte
// it sends goes out on them and the last one stays.
int data_driven(const Cable* cable, int end, const CableClock& clock) {
    const ChipState& c = cable->chip[end];
    if (!peek(c.powered)) return -1;
    const int mode = peek(c.ecr) >> ECP_ECR_MODE_SHIFT;
    if (reverse_in(mode, peek(c.dcr))) return -1;
    if (mode == ECP_MODE_ECP) {
        const Line& out = cable->line[end];
        const LineLook k = out.look(clock);
        if (k.wire()) return peek(out.ring[k.x & kRingMask].v);
        if (signed_gap(k.x, peek(c.lines_from)) > 0) return peek(out.ring[(k.x - 1) & kRingMask].v);
    }
    return peek(c.data);
}

std::uint8_t data_lines(const Cable* cable, int end, const CableClock& clock) {
    int level = data_driven(cable, end, clock);
    if (level < 0) level = data_driven(cable, 1 - end, clock);
    return level < 0 ? DATA_OPEN : static_cast<std::uint8_t>(level);
}

void mark_lines(Cable* cable, int end) {
    poke(cable->chip[end].lines_from, cable->line[end].x.load(std::memory_order_relaxed));
}

bool update_pins(ChipState* c) {
    std::uint32_t pins = pins_of(c->dcr, mode_of(c));
    if (c->pins.load(std::memory_order_relaxed) == pins) return false;
    c->pins.store(pins, std::memory_order_release);
    return true;
}

void chip_trace_sample(Machine* m, bool fifo_byte) {
    TraceSample s;
    s.out_pins = static_cast<std::uint8_t>(m->me->pins.load(std::memory_order_relaxed));
    s.in_pins = static_cast<std::uint8_t>(m->peer->pins.load(std::memory_order_relaxed));
    s.mode = mode_of(m->me);
    s.reverse = reverse_of(m->me);
    s.fifo_level = fifo_level(m);
    s.service_intr = m->me->ecr & ECP_ECR_SERVICE_INTR;
    // A FIFO byte's own value is its trace; the lines it leaves are drawn at
    // the next other access, so that a transfer adds no line change per byte.
    s.fifo_byte = fifo_byte;
    if (!fifo_byte) {
        const int own = data_driven(m->cable, m->end, m->clock);
        s.data = own >= 0 ? own : data_driven(m->cable, 1 - m->end, m->clock);
    }
    trace_sample(m->trace, s);
}

void chip_power_on(Cable* cable, int end, const Settings& s, const CableClock& clock) {
    ChipState* c = &cable->chip[end];
    Line* out = &cable->line[end];
    Line* in = &cable->line[1 - end];
    poke(c->ecr, static_cast<std::uint8_t>(ECP_ECR_POWER_ON & ECP_ECR_WRITABLE));
    flush_fifo(cable, end, clock);
    c->hw = s.hardware();  // the cable tool peeks at it field by field
    poke(c->dcr, static_cast<std::uint8_t>(ECP_DCR_POWER_ON));
    c->last_read = 0;
    poke(c->data, std::uint8_t{0});
    poke(c->test_level, 0);
    c->test_head = 0;
    poke(c->powered, true);
    out->send_depth.store(s.fifo, std::memory_order_relaxed);
    in->recv_depth.store(s.fifo, std::memory_order_relaxed);
    mark_lines(cable, end);
    if (s.stale > 0) {
        // Left over from a transfer cut short before a warm boot: the port
        // still in ECP mode, forward, with bytes in its FIFO.
        std::uint64_t w = out->w.load(std::memory_order_relaxed);
        for (int i = 0; i < s.stale; ++i)
            out->ring[(w + static_cast<std::uint64_t>(i)) & kRingMask] = {static_cast<std::uint8_t>(0x5A + 0x3B * i), false, {}};
        out->w.store(w + static_cast<std::uint64_t>(s.stale), std::memory_order_release);
        poke(c->ecr, static_cast<std::uint8_t>(ECR_STALE_POWER_ON & ECP_ECR_WRITABLE));
    }
    update_pins(c);
    cable_relink(cable, clock);
    wake_other_end(cable, end);
}

void chip_describe(const Cable* cable, int end, EndView& view) {
    const ChipState& me = cable->chip[end];
    const Line& out = cable->line[end];
    const Line& in = cable->line[1 - end];
    view.powered = peek(me.powered);
    view.base = peek(me.hw.base);
    view.fifo = peek(me.hw.fifo);
    view.pins = static_cast<std::uint8_t>(me.pins.load(std::memory_order_acquire));
    view.in_pins = static_cast<std::uint8_t>(cable->chip[1 - end].pins.load(std::memory_order_acquire));
    view.dcr = peek(me.dcr);
    const std::uint8_t ecr = peek(me.ecr);
    const int mode = ecr >> ECP_ECR_MODE_SHIFT;
    view.reverse = reverse_in(mode, view.dcr);
    view.fifo_level = 0;
    const CableClock clock = outside_clock(cable);
    const LineLook sent = out.look(clock);
    const LineLook received = in.look(clock);
    if (mode == ECP_MODE_ECP) view.fifo_level = view.reverse ? in.recv_level(received) : out.send_level(sent);
    else if (mode == ECP_MODE_TEST) view.fifo_level = peek(me.test_level);
    const std::uint8_t bits = ecr_fifo_bits(view.fifo_level, view.fifo, peek(me.hw.nofull));
    view.ecr = view.powered ? static_cast<std::uint8_t>(ecr | bits) : 0;
    // Positions start at kPositionStart when the cable is made and only
    // grow: what crossed out of this chip, what landed in it.
    view.sent = sent.x - kPositionStart;
    view.corrupted = peek(in.corrupted);
    view.dropped = peek(in.dropped);
    view.strays = peek(in.strays);
    view.received = received.x - kPositionStart - view.dropped + view.strays;
}

int machine_end(const Machine* m) { return m->end; }

}  // namespace sim
