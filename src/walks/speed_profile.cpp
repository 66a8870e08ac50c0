#include "walks/speed_profile.hpp"

#include <algorithm>
#include <cmath>

namespace ambla::walks {

namespace {

template <class Point>
std::vector<Point> halve(const std::vector<Point>& points) {
    std::vector<Point> kept;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 0 || i + 1 == points.size() || i % 2 == 0) kept.push_back(points[i]);
    }
    return kept;
}

}  // namespace

std::int64_t roundHalfUp(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int64_t>(std::floor(value + 0.5));
}

void SpeedProfile::record(double t, double kmh) {
    const Point sample{std::max<std::int64_t>(0, roundHalfUp(t)), std::max<std::int64_t>(0, roundHalfUp(kmh * 10))};
    if (!points_.empty() && sample.t <= points_.back().t) {
        // Several frames within one second: the newest speed stands for that second.
        if (sample.t == points_.back().t) points_.back().v = sample.v;
        return;
    }
    // Between samples only a change of speed, or the gap running out, makes a new one; the
    // sample before a change is pinned so the line keeps the step rather than a slope.
    if (!points_.empty() && points_.back().v == sample.v && sample.t - points_.back().t < gap_) {
        pending_ = sample;
        return;
    }
    if (pending_ && !points_.empty() && pending_->t > points_.back().t && pending_->v == points_.back().v &&
        sample.v != points_.back().v) {
        points_.push_back(*pending_);
    }
    pending_.reset();
    points_.push_back(sample);
    if (points_.size() > kMaxPoints) {
        points_ = halve(points_);
        gap_ *= 2;
    }
}

std::vector<std::int64_t> SpeedProfile::finish(double t) const {
    auto points = points_;
    const std::int64_t end = std::max<std::int64_t>(0, roundHalfUp(t));
    if (!points.empty() && end > points.back().t) points.push_back({end, points.back().v});
    if (points.size() > kMaxPoints) points = halve(points);
    std::vector<std::int64_t> out;
    std::int64_t previous = 0;
    for (const auto& p : points) {
        out.push_back(p.t - previous);
        out.push_back(p.v);
        previous = p.t;
    }
    return out;
}

}  // namespace ambla::walks
