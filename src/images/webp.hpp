// Animated WebP files, lossless, made with libwebp's WebPAnimEncoder:
// frames of one canvas size added one by one (only the encoder's own
// state is kept between them), each shown from its timestamp to the
// next's, the animation looping forever. Lossless and exact: every pixel's
// colour and alpha decode as given, colours under alpha 0 included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace s2b {

// A WebP file's largest side.
constexpr uint32_t kMaxWebpSide = 16383;

// The whole file, or the reason there is none.
struct WebpFile {
    std::vector<uint8_t> bytes; // empty on failure
    std::string error;          // empty on success
    bool ok() const { return error.empty(); }
};

class AnimatedWebp {
  public:
    // A canvas of width x height (each 1..kMaxWebpSide); throws
    // std::bad_alloc when the encoder cannot be made.
    AnimatedWebp(uint32_t width, uint32_t height);
    ~AnimatedWebp();
    AnimatedWebp(const AnimatedWebp&) = delete;
    AnimatedWebp& operator=(const AnimatedWebp&) = delete;

    // The next frame, width * height * 4 bytes RGBA, shown from timestampMs
    // (each later than the one before). False when libwebp refuses it
    // (finish() then says why).
    bool add(const std::vector<uint8_t>& rgba, int timestampMs);
    // The file; the last frame is shown until endMs.
    WebpFile finish(int endMs);

  private:
    struct Encoder;
    std::unique_ptr<Encoder> encoder_;
};

} // namespace s2b
