/*
 * Turns RGBA frames into one in-memory WebP animation. The constructor sets up the encoder and a
 * config shared by the frames, add() passes each frame on through a temporary picture, and
 * finish() ends the timeline and copies out the assembled bytes. The first error sticks in
 * Encoder: later add() calls return false and finish() reports it.
 */
#include "webp.hpp"

#include <webp/encode.h>
#include <webp/mux.h>

#include <new>

namespace s2b {

namespace {

// Lossless effort: libwebp's middle method, which on small sprites costs
// about a millisecond a frame.
constexpr int kMethod = 4;
// With lossless set, quality is compression effort from 0 to 100, not fidelity.
constexpr float kEffort = 50.0f;

} // namespace

struct AnimatedWebp::Encoder {
    WebPAnimEncoder* enc = nullptr;
    WebPConfig config;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string error;

    // enc is still null if the constructor throws before making it.
    ~Encoder() {
        if (enc != nullptr) {
            WebPAnimEncoderDelete(enc);
        }
    }

    // Keeps the first error only, as "what: why", or just what when libwebp gives no reason.
    void failed(const char* what) {
        if (error.empty()) {
            const char* why = WebPAnimEncoderGetError(enc);
            error = std::string(what) + (why != nullptr && *why != '\0' ? ": " : "") +
                    (why != nullptr ? why : "");
        }
    }
};

AnimatedWebp::AnimatedWebp(uint32_t width, uint32_t height) : encoder_(new Encoder) {
    Encoder& e = *encoder_;
    e.width = width;
    e.height = height;
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&e.config)) {
        throw std::bad_alloc();
    }
    options.anim_params.loop_count = 0; // forever
    options.allow_mixed = 0;
    e.config.lossless = 1;
    e.config.exact = 1;
    e.config.method = kMethod;
    e.config.quality = kEffort;
    e.enc = WebPAnimEncoderNew(static_cast<int>(width), static_cast<int>(height), &options);
    if (e.enc == nullptr) {
        throw std::bad_alloc();
    }
}

// Defaulted here because unique_ptr can delete Encoder only where its type is complete.
AnimatedWebp::~AnimatedWebp() = default;

bool AnimatedWebp::add(const std::vector<uint8_t>& rgba, int timestampMs) {
    Encoder& e = *encoder_;
    if (!e.error.empty()) {
        return false;
    }
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) {
        e.error = "libwebp's picture could not be made";
        return false;
    }
    // Makes the import fill ARGB instead of YUV, whose conversion would lose colour.
    picture.use_argb = 1;
    picture.width = static_cast<int>(e.width);
    picture.height = static_cast<int>(e.height);
    bool ok = WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(e.width * 4)) != 0;
    if (!ok) {
        e.error = "memory ran out while a frame was taken";
    } else if (!WebPAnimEncoderAdd(e.enc, &picture, timestampMs, &e.config)) {
        e.failed("a frame was refused");
        ok = false;
    }
    // Frees the imported pixels on failure too.
    WebPPictureFree(&picture);
    return ok;
}

WebpFile AnimatedWebp::finish(int endMs) {
    Encoder& e = *encoder_;
    WebpFile file;
    // A null frame marks the end, which gives the last frame its duration.
    if (e.error.empty() && !WebPAnimEncoderAdd(e.enc, nullptr, endMs, nullptr)) {
        e.failed("the last frame was refused");
    }
    WebPData data;
    WebPDataInit(&data);
    if (e.error.empty() && !WebPAnimEncoderAssemble(e.enc, &data)) {
        e.failed("the file could not be assembled");
    }
    if (e.error.empty()) {
        file.bytes.assign(data.bytes, data.bytes + data.size);
    } else {
        file.error = e.error;
    }
    // Assemble allocates these bytes; after the init above, clearing also works when it never ran.
    WebPDataClear(&data);
    return file;
}

} // namespace s2b
