/*
 * clog: fixed-size circular log files.
 *
 * A log is a header followed by N slots of L bytes. Lines are appended
 * round-robin, each carrying a 32-bit sequence number; once every slot is
 * used the oldest line is overwritten. Logs are created in a plain-text
 * form; logs in a binary form can be opened, read and appended to. The
 * file format is described in FORMAT.md, in the library's sources
 * (libs/clog/).
 *
 * Conventions
 *   - Every function that can fail returns an int status: 0 (CLOG_OK) on
 *     success, one of the positive CLOG_ codes below, or -1 when a system
 *     call failed (errno then tells why; clog_error_str(-1) gives its text).
 *   - Output values go through pointer arguments. They are left untouched
 *     when a call fails before its real work starts (NULL handle, lock not
 *     obtained, no log open).
 *   - Memory handed to the caller (read results) comes from malloc and is
 *     owned by the caller, who releases it with free.
 *   - Sequence numbers are 32-bit and wrap: 0 follows 0xffffffff. Relative
 *     numbers count from a base the caller moves with clog_reset_recs.
 *
 * Threads and processes: two locks, always taken in this order
 *   - The process lock, one recursive lock for the whole process, taken
 *     first by every call and held to its end. It guards every handle's
 *     fields and its storage method's state, the stream's buffer included,
 *     so a handle may be shared between threads.
 *   - The file lock, each handle's whole-file record lock: shared while
 *     reading, exclusive while appending or creating. It guards the slot
 *     bytes and the header against other processes; the stream's buffer
 *     lives only while it is held. On Linux it is asked for as a range that
 *     starts the log's size before the end of the file, which the kernel
 *     refuses on a shorter file: the size check below costs no call of its
 *     own. On a file as long as the log that range is the whole file. A
 *     file longer than its log when opened, or one on a file system other
 *     than ext2/3/4, xfs, btrfs, tmpfs and f2fs (whose sizes may lag behind
 *     on the network), is locked from offset 0 and its size checked apart.
 *   - A busy record lock is retried for up to clog_get_num_retries()
 *     milliseconds from the first refusal, then the call answers
 *     CLOG_ERR_LOCK. The process lock is held while it waits, so the other
 *     threads of the process wait as long. The record lock is always asked
 *     for without waiting (F_SETLK). For about 100 us (appends hold the lock
 *     a few microseconds) the waiting thread tries again after a short wait
 *     in place, giving its processor away at every eighth try: the wait
 *     starts at 0.5 us, or at 4 us where most of the handle's recent
 *     acquisitions were refused first (a refused try slows the holder
 *     down), doubles up to 8 us, and is 0.5 us again once the thread has
 *     waited 40 us; then it pauses 20 us, doubling up to 1 ms; for those
 *     pauses its timer slack is lowered to 1 us, and set back before the
 *     call returns.
 *   - Writers come before readers. Record locks alone let readers whose
 *     read locks overlap keep a writer out for good, so a writer still
 *     refused after those 100 us takes the writers' turn: an exclusive
 *     flock(2) on the log, held until it has the record lock or gives up.
 *     Before a read lock, a handle looks at that flock at most once a
 *     millisecond (two calls; none in between); while it is held the reader
 *     waits for it, up to 10 ms (or its budget, if less), and then reads
 *     whatever. A writer lets the flock go once it is in, or after its
 *     budget: one found taken at every look for more than 300 ms is taken
 *     for another program's flock on the log, and the handle does not look
 *     for the next 5 s (so such a program slows readers for a while, each
 *     look 10 ms). So a waiting writer keeps new readers out within about a
 *     millisecond and gets in once the read locks already taken are let go.
 *     flock locks are apart from record locks, and the record locks are as
 *     they always were: programs that take only record locks stay safe with
 *     the library, and only give writers no precedence themselves. The turn
 *     is used on ext2/3/4, xfs, btrfs, tmpfs and f2fs only: nfs logs take no
 *     locks at all, and on other file systems flock may be emulated with
 *     record locks (as nfs does), where the turn would be one more whole-file
 *     lock. A handle inherited over fork shares its descriptor, and so its
 *     flock, with the parent's copy: between the two the turn gives no
 *     precedence. Range reads also let the read lock go between turns of
 *     about a millisecond (clog_read_range).
 *   - Cancellation (pthread_cancel) is deferred while a thread is inside a
 *     library call: a thread cancelled while it waits for a lock, or for
 *     the thread storing its line, finishes the call, releasing every lock
 *     and telling every call it stores for other threads, and the request
 *     acts at its first cancellation point after the call returns.
 *   - fork() may be called at any moment, from any thread: the library
 *     registers fork handlers, so fork waits until no other thread is inside
 *     a library call and the child starts with the process lock free. The
 *     child may go on using the handles it inherited, and open others. An
 *     inherited handle shares the descriptor and the mapping with the
 *     parent's copy (the stream reads and writes at explicit offsets, never
 *     through the descriptor's shared offset, and its buffers are empty
 *     between calls); record locks are not inherited, so each of the child's
 *     calls takes its own, which keep it and the parent apart as any two
 *     processes. Closing an inherited handle in the child closes only the
 *     child's descriptor. A thread that forks from inside a library call (a
 *     clog_read_range callback) is still inside it in the child, which goes
 *     on from there; and a call that another thread keeps waiting (a
 *     callback that blocks) keeps fork waiting too.
 *
 * The log under an open handle
 *   - Each operation checks under its file lock, before it reads or writes a
 *     byte, that the file still covers the size its header states and that
 *     the header still names the log the handle holds (form, size, slot
 *     length, creation time). When it does not - the log was re-created or
 *     replaced in place, shortened, or never laid out by this handle (a
 *     creation that answered 10) - the operation answers CLOG_ERR_NOTCLOG
 *     and touches nothing: close the handle and open the log again by name.
 *     A creation never writes the creation time of the text-form log it
 *     replaces (it writes that time + 1 when the old one is not earlier than
 *     now), so even a log re-created with the same geometry within the same
 *     second is told apart.
 *   - A log replaced by another file under the same name (removed and
 *     created anew, or renamed over) is not noticed by the operations: the
 *     handle goes on with the file it opened, unless the program that
 *     replaced it retired it (clog_retire). A program that runs for long
 *     calls clog_reopen now and then, which follows the name.
 *
 * Lines whose first chunks were overwritten
 *   - Lines longer than a slot take several consecutive slots (chunks). When
 *     an append overwrites the first chunks of a line whose later chunks
 *     survive, it marks the line's first surviving chunk, in bytes no reader
 *     of the format examines: in the text form the record header's brackets
 *     at slot offsets 0 and 15 become '{' and '}'; in the binary form the
 *     two zero bytes at offsets 6 and 7 of the record header become '{'
 *     (0x7b) and '}' (0x7d). No other byte changes. When the marked chunk is
 *     overwritten in turn and the line still has chunks after it, the next
 *     one is marked. A whole line is never marked. clog_read_range passes
 *     CLOG_LINE_HEADLESS for a line whose first chunk read carries the mark;
 *     clog_read_abs_rec answers status 0 with the surviving text. Logs
 *     written by programs that do not mark show such tails as plain lines.
 *
 * Caveats
 *   - Record locks belong to the process, not to the handle: two handles of
 *     one process on one file do not exclude each other through the file
 *     (the process lock does that), and closing any descriptor of the file
 *     in this process drops the process's record locks on it.
 *   - Logs on "nfs" file systems are used without record locks: appends by
 *     several machines or processes to such a log are not kept apart.
 *   - Do not truncate or rotate a log in place: a program that truncates
 *     takes no lock, and a truncation in the middle of an operation on a
 *     mapping-backed handle can still kill the process with SIGBUS.
 *   - A mapping-backed handle opened read-only on a sparse log (a binary
 *     form log made by truncate(1)) on a full tmpfs can fault on reading
 *     a hole, where that file system gives each page a block; open such logs
 *     with the stream method (clog_setAccessMode(h, 1)).
 */
#ifndef CLOG_H
#define CLOG_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CLOG_API __attribute__((visibility("default")))
#else
#define CLOG_API
#endif

#define CLOG_VERSION_MAJOR 1
#define CLOG_VERSION_MINOR 1
#define CLOG_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* The log handle, and its storage method table. Both are opaque. */
typedef struct ClogObject ClogObject;
typedef struct Delegator Delegator;

/* Status codes. Messages come from clog_error_str. */
enum {
    CLOG_OK = 0,             /* "No Error." */
    CLOG_ERR_NULL = 1,       /* the handle is NULL */
    CLOG_ERR_SYSTEM = 2,     /* not returned */
    CLOG_ERR_NOMEM = 3,      /* out of memory */
    CLOG_EOF = 4,            /* the number lies after the newest line */
    CLOG_SOF = 5,            /* the number lies before the oldest line */
    CLOG_ERR_TOOLONG = 6,    /* a line the log cannot hold */
    CLOG_ERR_NOTCLOG = 7,    /* not a circular log, or no log open */
    CLOG_ERR_NOFILE = 8,     /* not returned: a missing file gives -1 */
    CLOG_NOLINES = 9,        /* the log holds no line */
    CLOG_ERR_LOCK = 10,      /* the record lock was busy for the whole budget */
    CLOG_ERR_WRITEPERM = 11, /* appending through a read-only or closed handle */
    CLOG_ERR_READPERM = 12   /* the header could not be read */
};

/* ---- Handle and settings ------------------------------------------------ */

/* A new, closed handle using the mapping-backed storage method and a lock
 * budget of 200 ms; NULL when memory is short. Release it with
 * clog_destroy. */
CLOG_API ClogObject *clog_create(void);

/* Closes the log if one is open and frees the handle. NULL is accepted. */
CLOG_API void clog_destroy(ClogObject *h);

/* Closes the log (unmapping it, closing the descriptor) and resets the
 * handle: the storage method and the lock budget are back to their defaults.
 * NULL is accepted. */
CLOG_API void clog_close_file(ClogObject *h);

/* Chooses the storage method for the next create or open: 1 = stream
 * (reads and writes at explicit offsets, buffered within each call),
 * anything else = shared mapping (the default). Both write the same bytes.
 * A process killed while appending leaves, with either method, the slots
 * before the one it was writing whole; with the stream that one may read as
 * a line cut short with no text.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL */
CLOG_API int clog_setAccessMode(ClogObject *h, int mode);

/* The record lock budget: how long, in milliseconds from the first refusal,
 * a busy record lock is retried (negative stores 0, which means about 2147
 * seconds). Create and open set it to 200, so set it after them. A NULL
 * handle is ignored (get: 0). */
CLOG_API void clog_set_num_retries(ClogObject *h, int count);
CLOG_API int clog_get_num_retries(ClogObject *h);

/* Text bytes one slot holds (L - 17 in the text form, L - 9 in the binary
 * form); 0 without an open log or for a NULL handle. */
CLOG_API uint16_t clog_get_line_length(ClogObject *h);

/* Creation time from the header, seconds since the epoch (0 for the binary
 * form, or for a NULL handle). */
CLOG_API uint32_t clog_get_createtime(ClogObject *h);

/* The descriptor of the open log, -1 when closed or for a NULL handle. */
CLOG_API int clog_get_fd(ClogObject *h);

/* Geometry of the open log: the slot count N, the slot length L in bytes
 * (record header, text and newline), and the form: 1 text, 0 binary. Without
 * an open log, or for a NULL handle: 0, 0 and -1. */
CLOG_API uint32_t clog_get_num_lines(ClogObject *h);
CLOG_API uint16_t clog_get_slot_length(ClogObject *h);
CLOG_API int clog_get_form(ClogObject *h);

/* Message for a status: static text, never freed. For a negative status
 * it is the system's text for the current errno. */
CLOG_API const char *clog_error_str(int status);

/* ---- Creation ------------------------------------------------------------ */

/* Creates (or replaces, once the write lock is held) a text-form log at path
 * of about `size` bytes whose slots hold `lineSize` text bytes, and leaves
 * the handle open on it for reading and appending. Any log the handle held
 * is closed first. The file's blocks are reserved (a full file system gives
 * -1, ENOSPC), and the creation time written is never that of the
 * text-form log replaced (see "The log under an open handle"). Before it
 * returns CLOG_OK the file and then its folder are synced, so that the new
 * log survives a power cut.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOMEM      out of memory; the handle is open on the file
 *   CLOG_ERR_LOCK       the write lock stayed busy; the handle is open on
 *                       the file, which is left as it was (created empty
 *                       when there was none), and answers CLOG_ERR_NOTCLOG
 *                       to every operation but closing: close it
 *   -1                  a system call failed (errno). When the file could
 *                       not be opened the handle is untouched, when it could
 *                       not be mapped the handle is closed; after that the
 *                       handle is open on the file (also when the sync of
 *                       the file or its folder failed: the log is laid out
 *                       but may not survive a power cut) */
CLOG_API int clog_new_file(ClogObject *h, const char *path, uint32_t size,
                           uint32_t lineSize);

/* The same, sized for numLines slots: size = numLines * (lineSize + 17) + 85
 * in 32-bit arithmetic; the same statuses. */
CLOG_API int clog_new_file_nl(ClogObject *h, const char *path,
                              uint32_t numLines, uint32_t lineSize);

/* ---- Opening ------------------------------------------------------------- */

/* Opens an existing log, text or binary form: mode 1 for reading and
 * appending, any other mode for reading only. Any log the handle held is
 * closed first; on failure the handle is left closed and reset. A log
 * retired while it was being opened (a command put another log in its place
 * under the name, see clog_retire) is left for the log now at the name.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    not a usable log, or not a regular file (a FIFO or
 *                       a device is refused without blocking on it)
 *   CLOG_ERR_LOCK       the read lock stayed busy
 *   CLOG_ERR_READPERM   the header could not be read
 *   -1                  a system call failed (errno; a missing file gives
 *                       ENOENT). With the mapping-backed method, mode 1
 *                       reserves the blocks of the log's stated size as
 *                       creation does: a sparse log on a full file system
 *                       gives ENOSPC here rather than a fault later */
CLOG_API int clog_open_file(ClogObject *h, const char *path, int mode);

/* Opens the log at path for reading and appending, creating it first when
 * the name is missing: the new log (numLines slots of lineSize text bytes,
 * mode 0666 less the creation mask) is laid out under an exclusive temporary
 * name in the same folder and linked into place only while the name is
 * still free, so no process ever sees a partial log under the name and of
 * several processes creating at once exactly one log wins, which all of them
 * open. An existing log is opened as it is, whatever its geometry. Settings
 * made before the call (the storage method) are used for the creation and
 * the open. The temporary name is ".NAME." and 12 hex digits, created
 * exclusively (never through a link) and locked (flock) until it is linked
 * or removed; it is gone when the call returns. The new file is synced
 * before it takes the name, and the folder after (a failed sync gives -1,
 * the log possibly in place). A creator first removes the temporary files
 * of creators killed inside this call: regular files of that name pattern
 * (never through a link), owned by the caller, older than a minute and not
 * locked. On
 * a file system without hard links the new log is renamed into place by a
 * rename that refuses to replace an existing name; where that is missing
 * too the call gives -1 and creates nothing. A name that is a link leading
 * nowhere is never created through: the call gives -1 (ENOENT).
 *   CLOG_OK
 *   CLOG_ERR_NULL       h or path is NULL
 *   the statuses of clog_new_file_nl and clog_open_file; on failure the
 *   handle is left closed and reset */
CLOG_API int clog_open_or_create(ClogObject *h, const char *path,
                                 uint32_t numLines, uint32_t lineSize);

/* The reopening rule, applied to an open handle. A program that keeps a log
 * open for long calls it when an operation answered CLOG_ERR_NOTCLOG (the
 * log was created again in place, or retired by clog_retire when a command
 * replaced it) and now and then to notice a name that points to another
 * file; after a reopen it retries the call that was refused.
 * When the name still leads to the file the handle holds (the same device
 * and inode) and that file still holds the handle's log (its header checked
 * under a read lock as every operation checks it), nothing changes
 * (*reopened = 0). Otherwise the name is opened again with the handle's
 * open mode, storage method and lock budget, as clog_open_file opens it
 * (the relative base moves to the oldest line), and *reopened = 1. While the
 * name is missing or does not hold a whole log yet, it is tried again every
 * 5 ms for up to waitMs milliseconds (0 or less: once); the process lock is
 * free between the attempts. reopened may be NULL. Not to be called from a
 * clog_read_range callback.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    the handle has no log open, or the name held no
 *                       usable log at the last attempt
 *   CLOG_ERR_LOCK       the read lock of the check stayed busy
 *   -1                  the name was still missing at the last attempt
 *                       (ENOENT), the call was made inside clog_retire's
 *                       callback (EBUSY: the retirement marks the file it
 *                       started with, so the handle may not move), or
 *                       another system failure (errno)
 *   other statuses of clog_open_file (the last attempt's)
 * On every failure the handle keeps the log it held, so the call may be
 * made again later. */
CLOG_API int clog_reopen(ClogObject *h, int waitMs, int *reopened);

/* Called by clog_retire under the log's write lock. */
typedef int (*clog_retire_fn)(void *ctx, ClogObject *h);

/* Retires the log the handle holds, for a program that has put another log
 * in its place under the same name: every handle still on the old file, in
 * any process, answers CLOG_ERR_NOTCLOG at its next operation and reopens
 * by name (clog_reopen). Under the log's write lock it first calls fn(ctx,
 * h) when fn is not NULL: the place to read the last lines through h (the
 * reading calls work there) and to rename the new log into place; a
 * clog_reopen of h made there is refused (-1, EBUSY), so the mark always
 * goes on the file the call started with. When fn
 * answers 0, the file's first byte (the first of the magic, in either form)
 * becomes 'R', every other byte staying as it was (FORMAT.md, "Retired
 * logs"), and the handle is closed. Opening a retired file, by any name (a
 * hard link elsewhere too), answers CLOG_ERR_NOTCLOG. Any other answer of
 * fn is returned as it is, and the log is left unchanged and open.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_WRITEPERM  the handle is read-only or closed
 *   CLOG_ERR_NOTCLOG    no log is open, or it no longer names the handle's
 *                       log
 *   CLOG_ERR_LOCK       the write lock stayed busy
 *   -1                  a system call failed (errno)
 *   fn's answer         when it is not 0 */
CLOG_API int clog_retire(ClogObject *h, clog_retire_fn fn, void *ctx);

/* ---- Oldest and newest lines --------------------------------------------- */

/* The sequence number of the oldest (newest) stored line.
 *   CLOG_OK
 *   CLOG_NOLINES        the log is empty; *seq = 0
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    no log is open, or the file is shorter than its
 *                       header states or its header no longer names the
 *                       handle's log (re-created in place)
 *   CLOG_ERR_LOCK       the read lock stayed busy
 *   -1                  the lock or a record header could not be had
 *                       (errno); the handle's positions stay as they were
 * On any status but the first two, *seq is untouched. */
CLOG_API int clog_first_abs_rec(ClogObject *h, uint32_t *seq);
CLOG_API int clog_last_abs_rec(ClogObject *h, uint32_t *seq);

/* The same as relative numbers (sequence number minus the base). *rel is
 * written only when the lookup found a line, and is 0 for an empty log.
 *   CLOG_OK             whatever the lookup found
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    no log is open */
CLOG_API int clog_first_rec(ClogObject *h, uint32_t *rel);
CLOG_API int clog_last_rec(ClogObject *h, uint32_t *rel);

/* How many slots hold a record: N once the log is full (every further line
 * overwrites the oldest), fewer before. The statuses of clog_last_abs_rec,
 * with CLOG_NOLINES for an empty log (*used = 0). */
CLOG_API int clog_get_slots_used(ClogObject *h, uint32_t *used);

/* Moves the relative base to the oldest line (to 0 for an empty log). The
 * statuses of clog_first_abs_rec; the base stays where it was on the
 * failures. */
CLOG_API int clog_reset_recs(ClogObject *h);

/* ---- Appending ----------------------------------------------------------- */

/* Appends the NUL-terminated text buf: one line per newline-separated part,
 * empty lines skipped, each line numbered one above the newest. Lines longer
 * than a slot are split over consecutive slots. NULL buf stores nothing.
 * Safe from several threads and processes. Threads appending through one
 * handle at the same time are stored together: the thread appending at the
 * moment stores the others' lines after its own under the same locks, each
 * call's lines consecutive and its status its own, as if the calls had come
 * one after another; such a call returns as soon as its lines are in the
 * file (through the mapping, once they are stored), while that thread may
 * still store others'. The file's access and modification times are set to
 * now once the write lock is released, before the call that released it
 * returns (the calls it stored have returned or return meanwhile), with an
 * inotify event (IN_ATTRIB or IN_MODIFY) that followers wake on; its outcome
 * is not reported. The first append of a clock tick through a handle sets
 * the times (futimens); the others within that tick, whose times would come
 * out the same, rewrite one header byte with its own value instead, which
 * makes the event at half the cost. (A time set back by another program is
 * put right at the next tick's append, the modification time at once.)
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_WRITEPERM  the handle is read-only or closed
 *   CLOG_ERR_NOTCLOG    no log is open, or the file is shorter than its
 *                       header states or its header no longer names the
 *                       handle's log (re-created in place)
 *   CLOG_ERR_LOCK       the write lock stayed busy; or, called from a
 *                       clog_read_range callback on the same handle, the
 *                       read lock could not be raised at once (see
 *                       clog_line_fn); nothing is stored
 *   CLOG_ERR_TOOLONG    a line is 65535 bytes or longer, would fill every
 *                       slot, or cannot be split in slots this small;
 *                       nothing of the call is stored
 *   CLOG_ERR_NOMEM      out of memory; nothing is stored
 *   -1                  a system call failed (errno): the lock, the newest
 *                       lookup (nothing is stored), a slot write (the
 *                       lines before it stay stored, the failing one may be
 *                       cut after whole chunks) or the flush. A call answers
 *                       0 only when all its lines are stored; with the
 *                       stream, whose writes go out per round, a failed
 *                       write fails every call whose lines it lost (those
 *                       already in the file keep 0), and a write cut short
 *                       inside a slot leaves a line cut short; under
 *                       CLOG_SYNC_EACH also a barrier (fdatasync or msync)
 *                       that failed: every call of its round gets -1,
 *                       although their lines may be read back */
CLOG_API int clog_write_rec(ClogObject *h, const char *buf);

/* ---- Durability ---------------------------------------------------------- */

/* Puts every line stored in the log before the call, by any writer of any
 * process, on stable storage (a data sync of the file; it covers both
 * storage methods). Without it, a power cut may lose the lines stored since
 * the last sync and, as the format carries no checksum, leave lines of that
 * window garbled; reads flag as cut those a strict look can tell
 * (FORMAT.md, "Guarantees across a power cut").
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    no log is open
 *   -1                  the sync failed (errno) */
CLOG_API int clog_sync(ClogObject *h);

/* Sync policies for clog_set_sync. */
#define CLOG_SYNC_NONE 0 /* the default: lines reach the disk when the kernel
                            writes the file's pages back */
#define CLOG_SYNC_EACH 1 /* each clog_write_rec returns once its lines are
                            on stable storage, stored so that a power cut
                            at any instant leaves every line whole, cut or
                            absent, and loses no line stored before unless
                            the call overwrote it */

/* Chooses the handle's sync policy. It may be set before or after a log is
 * opened or created; it survives clog_reopen, as the lock budget does, and
 * clog_close_file resets it to CLOG_SYNC_NONE. Under CLOG_SYNC_EACH the
 * threads appending through one handle at once share the barriers of their
 * round. An append whose lines all lie in one 4 KiB page of the file takes
 * one barrier, after the write lock is released, so other processes'
 * writers and readers do not wait for the disk; one that crosses a page
 * takes two more barriers under the write lock (its steps must reach the
 * disk in order) and the last one after it.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   -1                  policy is not one of the above (EINVAL) */
CLOG_API int clog_set_sync(ClogObject *h, int policy);

/* ---- Reading ------------------------------------------------------------- */

/* Reads the line numbered seq. On CLOG_OK *out is a malloc'ed copy of the
 * line, its text followed by a newline and a NUL; the caller frees it. A
 * line whose later chunks are missing (its writer was interrupted) comes
 * back as the text that was stored, also with CLOG_OK; clog_read_range
 * tells such lines apart. *out is overwritten, never freed.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL; *out untouched
 *   CLOG_ERR_NOTCLOG    no log is open, or the file is shorter than its
 *                       header states or its header no longer names the
 *                       handle's log (re-created in place); *out untouched
 *   CLOG_ERR_LOCK       the read lock stayed busy; *out untouched
 *   CLOG_EOF            seq lies after the newest line, or the log is
 *                       empty; *out NULL
 *   CLOG_SOF            seq lies before the oldest line; *out NULL
 *   CLOG_ERR_NOMEM      out of memory; *out NULL
 *   -1                  a system call failed (errno): the lock (*out
 *                       untouched), or a slot read (*out is NULL or a
 *                       partial result to free) */
CLOG_API int clog_read_abs_rec(ClogObject *h, uint32_t seq, char **out);

/* The same by relative number, with the same statuses; numbers before the
 * oldest give CLOG_SOF. */
CLOG_API int clog_read_rec(ClogObject *h, uint32_t rel, char **out);

/* Flags passed to a clog_line_fn. */
#define CLOG_LINE_CUT 1      /* the line's later chunks are missing */
#define CLOG_LINE_HEADLESS 2 /* the line's first chunks were overwritten: the
                              * text is the surviving tail of a longer line.
                              * Set from the mark appends leave (see "Lines
                              * whose first chunks were overwritten" above);
                              * logs written without marks never show it */

/* Receives one line of clog_read_range: its number, its text (len bytes, not
 * NUL-terminated, valid only during the call) and flags. A non-zero result
 * stops the range. The function runs while the log's read lock is held:
 * it must not block for long, nor close the handle (the lock is let go only
 * between two lines, at the end of a turn). It may append through
 * the handle it reads: the read lock is then raised to the write lock with
 * one attempt, and while another process holds a lock on the log that
 * attempt is refused and clog_write_rec answers CLOG_ERR_LOCK at once,
 * storing nothing (two processes each waiting to raise their read locks
 * would wait for each other). */
typedef int (*clog_line_fn)(void *ctx, uint32_t seq, const char *text,
                            size_t len, int flags);

/* Hands the stored lines numbered from `from` to `from + count - 1`, oldest
 * first, to fn. Numbers without a line (overwritten before the oldest, or
 * missing from a damaged log) are skipped: the numbers passed to fn show
 * what was missed. One call hands over at most N lines (the slot count) and
 * looks at each slot about once, also in a damaged log whose numbers jump
 * about (lines out of order there are passed over); call again from the
 * number after the last one. The read lock is held in turns: once a call
 * has held it about a millisecond (a big log, a slow fn), it lets it go
 * between two lines and takes it again, so that writers wait no longer.
 * The next turn goes on from the line not yet handed over, as the log then
 * stands: lines overwritten meanwhile are skipped like any missing number,
 * no line is handed over twice, and the range ends at the line that was
 * newest when the call began. A failure in a later turn (the statuses
 * below) comes after the lines handed over before it. A call from inside
 * fn, or a log on nfs, reads in one turn.
 *   CLOG_OK             the range was read, or fn stopped it, or count is 0
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    no log is open, or the file is shorter than its
 *                       header states or its header no longer names the
 *                       handle's log (re-created in place)
 *   CLOG_ERR_LOCK       the read lock stayed busy
 *   CLOG_EOF            `from` lies after the newest line, or the log is
 *                       empty
 *   CLOG_SOF            the whole range lies before the oldest line
 *   CLOG_ERR_NOMEM      out of memory
 *   -1                  the lock or a slot could not be had (errno); the
 *                       lines before it were handed over */
CLOG_API int clog_read_range(ClogObject *h, uint32_t from, uint32_t count,
                             clog_line_fn fn, void *ctx);

/* Copies the stored lines numbered from `from` on, oldest first, into one
 * malloc'ed buffer, in turns of the read lock as clog_read_range reads,
 * calling nothing of the caller's under it: for
 * bindings whose callbacks must not run under the library's locks. A `from`
 * before the oldest line reads from the oldest, and numbers without a line
 * are skipped as clog_read_range skips them: the numbers in the heads show
 * what was missed. It stops after maxLines lines (at most N), before the
 * line that would take the buffer past maxBytes bytes (the first line is
 * always taken, whatever its length), or after the newest line. Each line in
 * *out is a 12-byte head (its sequence number, its CLOG_LINE_ flags and its
 * text length, three uint32_t in the machine's byte order) followed by its
 * text, not NUL-terminated, and zero bytes up to the next multiple of 4.
 * *count lines, *len bytes; *next is the number after the last line copied,
 * the place to continue from (`from` when none was). With *count 0 (maxLines
 * 0, or no line stored from `from` on) *out is NULL. *out, *len, *count and
 * *next are written on CLOG_OK only.
 *   CLOG_OK
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    no log is open, or the file is shorter than its
 *                       header states or its header no longer names the
 *                       handle's log (re-created in place)
 *   CLOG_ERR_LOCK       the read lock stayed busy
 *   CLOG_EOF            `from` lies after the newest line, or the log is
 *                       empty
 *   CLOG_ERR_NOMEM      out of memory
 *   -1                  the lock or a slot could not be had (errno) */
CLOG_API int clog_read_batch(ClogObject *h, uint32_t from, uint32_t maxLines,
                             size_t maxBytes, char **out, size_t *len,
                             uint32_t *count, uint32_t *next);

/* ---- Keeping a log open by its name -------------------------------------- */

/* The one reopening policy of a long-running writer (the commands, the spdlog
 * sink and the Python and Node packages all follow it), built on
 * clog_reopen: before an append it looks, at most once a check period,
 * whether the name has come to lead to another file, and takes that log
 * when it holds a whole one; else it keeps its own and looks again at the
 * next append when the name holds a file that is not a whole log yet (its
 * maker may be writing it), a period later when the name is missing. An
 * append refused with CLOG_ERR_NOTCLOG (the log was created again
 * in place, or retired) opens the name again and is made once more. Only the
 * first refusal of a streak waits for a log under the name: a log removed
 * for good does not hold up every later call by the wait. The streak ends
 * with the first append stored. */
#define CLOG_KEEP_CHECK_MS 1000 /* the check period, milliseconds */
#define CLOG_KEEP_WAIT_MS 2000  /* the wait after the first refusal */

/* The policy's state for one handle, owned by the caller and shared by the
 * threads appending through that handle; set up by clog_keep_init, the
 * other fields are the library's, which reads and writes them atomically
 * (threads sharing it do not wait for one another's appends to use it). */
typedef struct clog_keep {
    int check_ms;       /* the check period (0: look at every append) */
    int wait_ms;        /* the wait after the first refusal of a streak */
    int64_t next_check; /* the library's: when the name is looked at next */
    int lost;           /* the library's: the last reopen after a refusal failed */
} clog_keep;

/* Sets up k with a check period and a wait in milliseconds; a negative
 * value takes the setting above. A NULL k is ignored. */
CLOG_API void clog_keep_init(clog_keep *k, int checkMs, int waitMs);

/* Appends buf through h (clog_write_rec) by the policy. *reopened (when
 * reopened is not NULL) tells whether h now holds another file.
 *   the status of clog_write_rec (the second append's after a reopen)
 *   CLOG_ERR_NULL       h or k is NULL
 *   the status of clog_reopen, when an append was refused with
 *                       CLOG_ERR_NOTCLOG and the name could not be opened
 *                       again (errno set by it for -1); the handle keeps
 *                       its log and the call may be made again
 * Not to be called from a clog_read_range callback. */
CLOG_API int clog_write_kept(ClogObject *h, clog_keep *k, const char *buf, int *reopened);

/* The reopening mark. A writable handle bound to the policy holds, beside
 * its descriptor of the log, a mark: an O_PATH descriptor (close-on-exec) of
 * the same file, which /proc/PID/fd and /proc/PID/fdinfo show (its flags
 * include O_PATH). ringresize and ringmake -f take a process whose
 * descriptors open for writing on a log are matched by as many marks for one
 * that follows the rule, and let it be. clog_write_kept places the mark
 * before its append when the handle has none; clog_reopen moves it to the
 * new file; closing the handle, or opening or creating another log through
 * it, drops it. Read-only handles carry none. The mark takes no lock and
 * closing it leaves the process's record locks on the file alone.
 * clog_keep_mark places it at once: for a writer that opens its log some
 * time before its first append, so that a replacement meanwhile is not
 * refused (the bindings and commands call it as they open).
 *   CLOG_OK             the handle carries the mark (placed now or before)
 *   CLOG_ERR_NULL       h is NULL
 *   CLOG_ERR_NOTCLOG    no log is open
 *   CLOG_ERR_WRITEPERM  the handle is read-only
 *   -1                  the mark could not be opened (errno; /proc/self/fd
 *                       is needed) */
CLOG_API int clog_keep_mark(ClogObject *h);

/* ---- Raw bytes of a log's file -------------------------------------------- */

/* The read lock's budget of clog_read_raw when it is given none. */
#define CLOG_RAW_LOCK_MS 2000

/* One byte range of clog_read_raw: length bytes at offset into buf; hole is
 * set to 1 when the range lay wholly in a hole of a sparse file (buf is
 * then zeroed, as the file reads), else 0. */
typedef struct clog_raw_range {
    uint64_t offset;
    size_t length;
    void *buf;
    int hole;
} clog_raw_range;

/* Reads the ranges of the file open on fd (for reading) under one whole-file
 * read lock, the lock the library's readers take, so that no slot is read
 * while a writer stores it. For the programs that check or copy a log's
 * bytes themselves, whatever state the file is in: nothing is decoded. The
 * lock is retried 1 ms apart for up to budgetMs milliseconds (0 or less:
 * CLOG_RAW_LOCK_MS); a file whose system has no record locks is read
 * without. Every range must lie within the file. Record locks are the
 * process's: while the call runs no handle of the process works (it holds
 * the library's process lock), and it is not to be called from a callback
 * of the library.
 *   CLOG_OK
 *   CLOG_ERR_NULL       ranges is NULL (count not 0), or a range's buf is
 *                       NULL (the ranges before it are read)
 *   CLOG_ERR_LOCK       the read lock stayed busy, or the call was made
 *                       from inside the library; nothing is read
 *   -1                  a read failed or ended early (errno; EIO at the end
 *                       of the file); the ranges before it are read */
CLOG_API int clog_read_raw(int fd, clog_raw_range *ranges, size_t count, int budgetMs);

/* ---- Storage methods ----------------------------------------------------- */

/* Install a storage method over fd; the library calls them itself. mode 1
 * makes it writable.
 *   0
 *   -1                  the stream or the mapping could not be had (errno) */
CLOG_API int fileOpen(Delegator *d, int fd, int mode);
CLOG_API int mmapOpen(Delegator *d, int fd, int mode, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* CLOG_H */
