#pragma once
// Camera pixel memory: 32-bit BGRA pixels, rows bytesPerRow apart (which may exceed width * 4). The pixels
// may be read only between a lock and its matching unlock, both with the same flags.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

enum class PixelBufferLockFlags : std::uint32_t { none = 0, readOnly = 1 };

// Status of a lock or unlock: 0 on success.
inline constexpr int kPixelBufferSuccess = 0;
inline constexpr int kPixelBufferNotLocked = -6660;

class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;
    virtual std::size_t width() const = 0;
    virtual std::size_t height() const = 0;
    virtual std::size_t bytesPerRow() const = 0;
    virtual int lockBaseAddress(PixelBufferLockFlags flags) = 0;
    virtual int unlockBaseAddress(PixelBufferLockFlags flags) = 0;
    // The first byte of the first row; null when the buffer is not locked or has no memory.
    virtual const std::uint8_t* baseAddress() const = 0;
};

// Owns its BGRA bytes; made by the capture backend and by tests.
class BgraPixelBuffer final : public PixelBuffer {
public:
    // Zero-filled; a bytesPerRow of 0 (or below width * 4) means tightly packed rows.
    BgraPixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow = 0);

    // Tightly packed and left unfilled, for a camera that writes every pixel of the frame anyway: zeroing a
    // frame first costs as much as one more copy of it, on every frame.
    struct Unfilled {};
    BgraPixelBuffer(std::size_t width, std::size_t height, Unfilled);

    // For the producer filling the frame before handing it out; not guarded by the lock.
    std::uint8_t* mutableBytes() { return bytes_.get(); }

    std::size_t width() const override { return width_; }
    std::size_t height() const override { return height_; }
    std::size_t bytesPerRow() const override { return bytesPerRow_; }
    int lockBaseAddress(PixelBufferLockFlags flags) override;
    int unlockBaseAddress(PixelBufferLockFlags flags) override;
    const std::uint8_t* baseAddress() const override;

private:
    std::size_t width_;
    std::size_t height_;
    std::size_t bytesPerRow_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::atomic<int> locks_{0};
};

// Test double: can lack a base address, counts locks and unlocks and logs every call in order.
class FakePixelBuffer final : public PixelBuffer {
public:
    FakePixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow, std::vector<std::uint8_t> bytes,
                    bool hasBaseAddress = true);

    int lockCount = 0;
    int unlockCount = 0;
    std::vector<PixelBufferLockFlags> lockFlags;
    std::vector<PixelBufferLockFlags> unlockFlags;
    // "width", "height", "bytesPerRow", "lock", "unlock", "baseAddress", in call order.
    mutable std::vector<std::string> calls;

    bool isLocked() const { return lockCount > unlockCount; }

    std::size_t width() const override;
    std::size_t height() const override;
    std::size_t bytesPerRow() const override;
    int lockBaseAddress(PixelBufferLockFlags flags) override;
    int unlockBaseAddress(PixelBufferLockFlags flags) override;
    const std::uint8_t* baseAddress() const override;

private:
    std::size_t width_;
    std::size_t height_;
    std::size_t bytesPerRow_;
    std::vector<std::uint8_t> bytes_;
    bool hasBaseAddress_;
};

} // namespace quorvel
