// Points inside the real file layer where a test can step in: each is
// called, when set, at the moment it names. They exist so that tests of
// timing (a signal right after a file is made, an archive changed while it
// is read) are exact instead of timed.
#pragma once

namespace s2b::seams {

enum class FileEvent {
    Made,   // an output's file was just made (at a name, or unnamed)
    Placed, // an output just took its path (linked or renamed there)
};

// Called on the thread that made the file, with the terminating signals
// held back: one raised here is handled right after the file layer has
// taken note of the file.
extern void (*onFileEvent)(FileEvent event);

// Called after each read of the archive, before the file is looked at again
// to see whether it changed meanwhile.
extern void (*afterArchiveRead)();

} // namespace s2b::seams
