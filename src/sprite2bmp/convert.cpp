#include "convert.hpp"

#include "bmp.hpp"
#include "decode.hpp"
#include "naming.hpp"

#include <string>

namespace s2b {

bool convertArchive(const Image& img, const Settings& settings, const OutputFlags& flags,
                    FileSystem& fs) {
    const ArchiveHead head = readArchiveHead(img);
    BmpPair bmp(fs, head.rgb, maskPalette(maskColours(settings)));
    const NamingRules rules = namingRules(settings);
    // A picture that is not written needs no palette, and a bitmap's rows
    // are read only for its picture.
    const RecordUse use{flags.make_rle, flags.make_bmp};
    const uint8_t transparentIndex = static_cast<uint8_t>(settings.opt_col_index);
    EntryRecord e;
    DecodeScratch scratch;
    int64_t pos = head.firstEntry;
    for (int i = 0; i < head.nbrOfImg; ++i) {
        readEntry(img, head, pos, i, use, e);
        if (e.kind == EntryKind::Rle) {
            if (flags.make_rle || flags.make_mask) {
                RlePaths paths = rleOutputPaths(settings.opt_output_dir, e.name, rules);
                bmp.setPaths(flags.make_rle ? std::move(paths.name2) : std::string(),
                             flags.make_mask ? std::move(paths.name3) : std::string());
                decodeEntry(img, e, transparentIndex, scratch, bmp);
            }
        } else if (flags.make_bmp) {
            bmp.setPaths(bitmapOutputPath(settings.opt_output_dir, e.name, rules), std::string());
            decodeEntry(img, e, transparentIndex, scratch, bmp);
        }
        pos = e.next;
    }
    return !bmp.failed();
}

} // namespace s2b
