#include "walks/recorder.hpp"

#include <algorithm>

namespace ambla::walks {

namespace {

// A counter's progress; a treadmill that reset its counters mid-walk gives nothing rather than
// a negative figure.
double gain(double value, double base) {
    return std::max(0.0, value - base);
}

}  // namespace

std::optional<EndedWalk> Recorder::onStatus(const pad::Status& status, std::int64_t nowMs, std::string_view source) {
    std::optional<EndedWalk> ended;
    if (walk_ && walk_->lostAt) {
        // A walk whose link went away: it waits for its treadmill to run again.
        if (nowMs - *walk_->lostAt > kResumeLimitMs || walk_->source != source) {
            ended = close(*walk_->lostAt);
        } else if (status.belt != pad::BeltState::Running) {
            // A treadmill that stopped while the link was down is not the end of the walk.
            return std::nullopt;
        } else {
            resume(status);
        }
    }
    if (status.belt == pad::BeltState::Running) {
        if (!walk_) {
            Walk walk;
            walk.start = nowMs;
            walk.source = std::string(source);
            walk.base = {static_cast<double>(status.steps), static_cast<double>(status.distanceM), status.durationS,
                         static_cast<double>(status.kcal)};
            walk_ = std::move(walk);
        }
        walk_->last = status;
        walk_->paused = false;
        walk_->speedSum += status.speedKmh;
        walk_->frames += 1;
        // Walking time across the whole walk, stretches before a restart of the counters included.
        walk_->profile.record(walk_->carried.duration + gain(status.durationS, walk_->base.duration), status.speedKmh);
        return ended;
    }
    if (!walk_) return ended;
    // Some treadmills zero their counters in the stop frame: the last running one holds the walk.
    if (status.belt == pad::BeltState::Stopped) return close(nowMs);
    walk_->paused = true;
    return ended;
}

void Recorder::resume(const pad::Status& status) {
    // Counters that went back mean the treadmill restarted them: what the walk had counted so far
    // is carried, and the new counters count from their zero. Counters that went on include what
    // was walked during the loss, which is then counted once.
    walk_->lostAt.reset();
    const pad::Status& last = walk_->last;
    if (!(status.durationS < last.durationS || status.distanceM < last.distanceM)) return;
    Counters& carried = walk_->carried;
    Counters& base = walk_->base;
    carried.steps += gain(last.steps, base.steps);
    carried.distance += gain(last.distanceM, base.distance);
    carried.duration += gain(last.durationS, base.duration);
    carried.kcal += gain(last.kcal, base.kcal);
    base = {};
}

void Recorder::onLinkLost(std::int64_t nowMs) {
    if (walk_ && !walk_->lostAt) walk_->lostAt = nowMs;
}

std::optional<EndedWalk> Recorder::expire(std::int64_t nowMs, bool force) {
    if (!walk_ || !walk_->lostAt) return std::nullopt;
    if (!force && nowMs - *walk_->lostAt <= kResumeLimitMs) return std::nullopt;
    return close(*walk_->lostAt);
}

std::optional<EndedWalk> Recorder::end(std::int64_t nowMs) {
    if (!walk_) return std::nullopt;
    return close(walk_->lostAt.value_or(nowMs));
}

Recorder::Counters Recorder::totals() const {
    const pad::Status& st = walk_->last;
    const Counters& base = walk_->base;
    const Counters& carried = walk_->carried;
    return {carried.steps + gain(st.steps, base.steps), carried.distance + gain(st.distanceM, base.distance),
            carried.duration + gain(st.durationS, base.duration), carried.kcal + gain(st.kcal, base.kcal)};
}

WalkRecord Recorder::recordAt(std::int64_t endMs) const {
    const Counters total = totals();
    WalkRecord record;
    record.id = std::to_string(walk_->start);
    record.start = walk_->start;
    record.end = std::max(endMs, walk_->start);
    record.durationS = static_cast<double>(roundHalfUp(total.duration));
    record.distanceM = static_cast<double>(roundHalfUp(total.distance));
    record.steps = static_cast<double>(roundHalfUp(total.steps));
    record.kcal = static_cast<double>(roundHalfUp(total.kcal));
    record.avgKmh = walk_->frames ? static_cast<double>(roundHalfUp(walk_->speedSum / walk_->frames * 10)) / 10 : 0;
    record.profile = walk_->profile.finish(total.duration);
    record.program = walk_->program;
    return record;
}

std::optional<EndedWalk> Recorder::close(std::int64_t endMs) {
    const Counters total = totals();
    EndedWalk ended{recordAt(endMs), !(total.duration < kKeepMinSeconds && total.distance < kKeepMinMetres)};
    walk_.reset();
    return ended;
}

std::optional<LiveWalk> Recorder::live() const {
    if (!walk_) return std::nullopt;
    const Counters total = totals();
    LiveWalk live;
    live.id = std::to_string(walk_->start);
    live.start = walk_->start;
    live.durationS = static_cast<double>(roundHalfUp(total.duration));
    live.distanceM = static_cast<double>(roundHalfUp(total.distance));
    live.steps = static_cast<double>(roundHalfUp(total.steps));
    live.kcal = static_cast<double>(roundHalfUp(total.kcal));
    live.avgKmh = walk_->frames ? static_cast<double>(roundHalfUp(walk_->speedSum / walk_->frames * 10)) / 10 : 0;
    live.paused = walk_->paused || walk_->lostAt.has_value();
    live.program = walk_->program;
    return live;
}

std::optional<WalkRecord> Recorder::checkpoint(std::int64_t nowMs) const {
    if (!walk_) return std::nullopt;
    return recordAt(walk_->lostAt.value_or(nowMs));
}

void Recorder::setProgram(std::optional<std::string> program) {
    if (walk_) walk_->program = std::move(program);
}

}  // namespace ambla::walks
