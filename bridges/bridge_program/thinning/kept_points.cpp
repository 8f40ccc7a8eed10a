/*
 * Keeps points as compact records in fixed-size blocks allocated one at a time, so growing never
 * moves stored records. Reading turns a record back into a Point.
 */
#include "thinning/thinning.h"

namespace quelmar {

// Only these seven fields are copied; any other Point field keeps its default construction.
Point KeptPoints::operator[](std::uint64_t index) const {
    const Record& r = record(index);
    Point point;
    point.x = r.x;
    point.y = r.y;
    point.z = r.z;
    point.color = r.color;
    point.intensity = r.intensity;
    point.classification = r.classification;
    point.returnNumber = r.returnNumber;
    return point;
}

void KeptPoints::visit(const PointSink& sink) const {
    for (std::uint64_t index = 0; index < size_; ++index)
        sink((*this)[index]);
}

void KeptPoints::append(const Point& point) {
    // A block is added only when every existing block is full. Its records start uninitialised,
    // but each is written before size_ counts it.
    if (size_ == blocks_.size() * kBlockPoints)
        blocks_.push_back(std::make_unique_for_overwrite<Record[]>(kBlockPoints));
    record(size_) = {point.x, point.y, point.z, point.color, point.intensity, point.classification,
                     point.returnNumber};
    ++size_;
}

std::uint64_t KeptPoints::capacityBytes() const noexcept {
    // Whole blocks are counted, including the unused tail of the last one, plus the pointer
    // array's capacity.
    return blocks_.size() * kBlockPoints * sizeof(Record) + blocks_.capacity() * sizeof(blocks_[0]);
}

} // namespace quelmar
