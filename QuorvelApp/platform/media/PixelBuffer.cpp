/*
 * BgraPixelBuffer owns its bytes and keeps an atomic lock count, and it gives out its memory only
 * while that count is positive. FakePixelBuffer records every call's name in calls and counts
 * locks and unlocks, so a test can check the order and balance of a consumer's calls.
 */
#include "QuorvelApp/platform/media/PixelBuffer.h"

#include <algorithm>

namespace quorvel {

// bytesPerRow_ is declared before bytes_ and so is initialised first, as the allocation size needs
// it. The stride is raised to at least width * 4: for width 10, 0 gives 40 while 48 stays 48. The
// array is value-initialised, which zero-fills it.
BgraPixelBuffer::BgraPixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow)
    : width_(width), height_(height), bytesPerRow_(std::max(bytesPerRow, width * 4)),
      bytes_(std::make_unique<std::uint8_t[]>(bytesPerRow_ * height_)) {}

// make_unique_for_overwrite leaves the bytes uninitialised until the producer writes them.
BgraPixelBuffer::BgraPixelBuffer(std::size_t width, std::size_t height, Unfilled)
    : width_(width), height_(height), bytesPerRow_(width * 4),
      bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(bytesPerRow_ * height_)) {}

// Flags are ignored and locks nest: two locks need two unlocks.
int BgraPixelBuffer::lockBaseAddress(PixelBufferLockFlags) {
    locks_.fetch_add(1, std::memory_order_acq_rel);
    return kPixelBufferSuccess;
}

int BgraPixelBuffer::unlockBaseAddress(PixelBufferLockFlags) {
    // Decrements only while positive, so an extra unlock returns kPixelBufferNotLocked and the
    // count never goes negative. A failed (or spuriously failed) exchange reloads current and the
    // loop retries.
    int current = locks_.load(std::memory_order_acquire);
    while (current > 0) {
        if (locks_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return kPixelBufferSuccess;
    }
    return kPixelBufferNotLocked;
}

const std::uint8_t* BgraPixelBuffer::baseAddress() const {
    // Like a pixel buffer of the platform, the memory is only valid to read while locked.
    if (locks_.load(std::memory_order_acquire) == 0 || bytesPerRow_ * height_ == 0) return nullptr;
    return bytes_.get();
}

FakePixelBuffer::FakePixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                                 std::vector<std::uint8_t> bytes, bool hasBaseAddress)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), bytes_(std::move(bytes)),
      hasBaseAddress_(hasBaseAddress) {}

std::size_t FakePixelBuffer::width() const {
    calls.push_back("width");
    return width_;
}

std::size_t FakePixelBuffer::height() const {
    calls.push_back("height");
    return height_;
}

std::size_t FakePixelBuffer::bytesPerRow() const {
    calls.push_back("bytesPerRow");
    return bytesPerRow_;
}

// Never fails, even for an unbalanced unlock; isLocked compares the two counts.
int FakePixelBuffer::lockBaseAddress(PixelBufferLockFlags flags) {
    calls.push_back("lock");
    ++lockCount;
    lockFlags.push_back(flags);
    return kPixelBufferSuccess;
}

int FakePixelBuffer::unlockBaseAddress(PixelBufferLockFlags flags) {
    calls.push_back("unlock");
    ++unlockCount;
    unlockFlags.push_back(flags);
    return kPixelBufferSuccess;
}

const std::uint8_t* FakePixelBuffer::baseAddress() const {
    calls.push_back("baseAddress");
    // The call is logged even when it returns null: without a base address, while unlocked, or
    // with no bytes.
    if (!hasBaseAddress_ || !isLocked() || bytes_.empty()) return nullptr;
    return bytes_.data();
}

} // namespace quorvel
