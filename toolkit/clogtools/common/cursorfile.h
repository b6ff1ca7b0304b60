// The cursor file of a command that goes on where it stopped: the number of
// the last line dealt with, in decimal, and a newline. It is replaced whole
// (a temporary file beside it, flushed to the disk and renamed over it), so
// a command stopped at any moment leaves either the old number or the new
// one. The temporary file, ".NAME.tmp.XXXXXX" in the cursor file's folder,
// is created exclusively under a name nobody can guess, so a link planted
// there is never written through; those a killed run left behind are
// removed by the next load.
#ifndef CLOGTOOLS_CURSORFILE_H
#define CLOGTOOLS_CURSORFILE_H

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace clogtools {

class CursorFile {
public:
    // path NULL: no cursor file; loading and saving do nothing.
    explicit CursorFile(const char *path) : path_(path) {}

    bool active() const { return path_ != nullptr; }
    const char *path() const { return path_; }

    // Reads the number; a missing file holds none yet. False, with a
    // message, when the file is not a regular file (a FIFO, a directory, a
    // device: refused at once, never waited on), cannot be read or holds no
    // number.
    bool load();

    // Whether the number can be saved: a file can be made in the cursor
    // file's folder. False, with the message a failed save gives, when not.
    bool checkWritable();

    // Whether a number was read or saved, and that number.
    bool have() const { return have_; }
    uint32_t last() const { return last_; }

    // Makes `last` the number of the last line dealt with. False when it
    // could not be saved; the message is given once until a save works.
    bool save(uint32_t last);

    // Removes the file: nothing of the log under the name is dealt with yet.
    void clear();

private:
    int write(uint32_t value);

    const char *path_;
    bool have_ = false;
    uint32_t last_ = 0;
    mode_t mode_ = 0; // of the file read; 0: 0666 less the creation mask
    bool failing_ = false;
};

} // namespace clogtools

#endif
