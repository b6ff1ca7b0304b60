// Encoders and decoders of the file format: hex fields, slot positions,
// record headers and the file header in both forms.
#include "testutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>

using namespace clogtest;

namespace {

const std::string kBanner = "This file is a fixed-size circular log - DO NOT EDIT";

// An 84-byte text header image, built from the format's table.
std::string textHeader(const std::string &size, const std::string &L, const std::string &time,
                       std::string banner = kBanner) {
    banner.resize(52, ' ');
    std::string s = "#!clog " + size + " " + L + " " + time + " \n" + banner + " ";
    EXPECT_EQ(s.size(), 84u);
    return s;
}

// Bytes placed right before an inaccessible page, so that reading one byte
// past them faults.
class Guarded {
public:
    explicit Guarded(const std::string &bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<char *>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
        data_ = base_ + page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~Guarded() { munmap(base_, 2 * page_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    const char *data() const { return data_; }
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(data_); }

private:
    size_t page_ = 0;
    char *base_ = nullptr;
    char *data_ = nullptr;
};

// Puts a handle on an existing file by hand, with the given geometry and
// storage method (1 stream, 2 mapping); clog_destroy releases it.
void attach(ClogObject *h, const std::string &path, int method, int text, uint16_t L, uint32_t N) {
    h->fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(h->fd, 0);
    h->fileName = strdup(path.c_str());
    h->isValid = 1;
    h->isTextFormat = text;
    h->lineLength = L;
    h->numLines = N;
    const uint32_t size = static_cast<uint32_t>(readFile(path).size());
    ASSERT_EQ(method == 1 ? fileOpen(&h->delegator, h->fd, 0) : mmapOpen(&h->delegator, h->fd, 0, size), 0);
}

} // namespace

// ---- Hex fields ----

TEST(Hex, ULToHexStrWritesLowBitsZeroPaddedAndNul) {
    const struct {
        uint32_t value;
        int nbytes;
        const char *want;
    } cases[] = {
        {0x17b3d, 4, "00017b3d"}, {0x61, 2, "0061"},       {0, 4, "00000000"},   {0, 2, "0000"},
        {0xdeadbeef, 4, "deadbeef"}, {0xffffffff, 4, "ffffffff"}, {0x12345, 2, "2345"}, {0xabcdef01, 2, "ef01"},
    };
    for (const auto &c : cases) {
        char buf[12];
        std::memset(buf, '#', sizeof buf);
        clogULToHexStr(c.value, buf, c.nbytes);
        EXPECT_STREQ(buf, c.want) << std::hex << c.value;
        EXPECT_EQ(buf[2 * c.nbytes + 1], '#') << "wrote past the NUL";
    }
}

TEST(Hex, HexStrToULParsesWithoutValidation) {
    const struct {
        const char *str;
        uint32_t want;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"00017b3d", 0x17b3d},
        {"0061", 0x61},
        {"ffffffff", 0xffffffff},
        {"DEADBEEF", 0xdeadbeef},
        {"DeAdBeEf", 0xdeadbeef},
        {"123456789", 0x23456789},     // no overflow check: the high digit is shifted out
        {"g", 16},                     // past 'f' keeps counting from 'a' = 10
        {"G", 16},                     // and from 'A' = 10
        {"1z", 16 + 35},
        {":", 10},                     // below 'A': distance from '0'
        {"@", 16},
        {"!", static_cast<uint32_t>(-15)}, // below '0' goes negative, modulo 2^32
        {"12 34", static_cast<uint32_t>(0x12 * 256 + ((' ' - '0') * 16) + 3) * 16 + 4},
    };
    for (const auto &c : cases) EXPECT_EQ(clogHexStrToUL(c.str), c.want) << '"' << c.str << '"';
}

TEST(Hex, SpanStopsAtNulOrCount) {
    EXPECT_EQ(clogHexSpanToUL("12345678", 4), 0x1234u);
    EXPECT_EQ(clogHexSpanToUL("12345678", 0), 0u);
    EXPECT_EQ(clogHexSpanToUL("12\0" "45678", 8), 0x12u);
    // Never reads past the count.
    Guarded g("abcd");
    EXPECT_EQ(clogHexSpanToUL(g.data(), 4), 0xabcdu);
}

TEST(ReplaceChars, ReplacesWithinTheFirstNBytes) {
    const struct {
        const char *in;
        char from, to;
        int n;
        const char *want;
    } cases[] = {
        {"a b c", ' ', '_', 5, "a_b_c"},
        {"a b c", ' ', '_', 3, "a_b c"},
        {"a b c", ' ', '_', 0, "a b c"},
        {"a b c", ' ', '_', -4, "a b c"},
        {"a b c", ' ', ' ', 5, "a b c"},
        {"aaaa", 'a', 'b', 4, "bbbb"},
        {"abab", 'x', 'y', 4, "abab"},
    };
    for (const auto &c : cases) {
        char buf[16] = {};
        std::strcpy(buf, c.in);
        buf[6] = '#';
        clogReplaceChars(buf, c.from, c.to, c.n);
        EXPECT_STREQ(buf, c.want) << c.in << " n=" << c.n;
        EXPECT_EQ(buf[6], '#');
    }
    // NULs to spaces, as the header image is finished.
    char img[6] = {'a', '\0', 'b', '\0', '\0', 'c'};
    clogReplaceChars(img, '\0', ' ', 5);
    EXPECT_EQ(std::string(img, 6), "a b  c");
}

// ---- Slot positions ----

TEST(AbsLineToPos, ReducesModuloNAndAddsTheHeader) {
    ClogObject o{};
    const struct {
        int text;
        uint16_t L;
        uint32_t N;
        uint32_t slot;
        uint32_t want;
    } cases[] = {
        {1, 97, 1000, 0, 85},
        {1, 97, 1000, 1, 85 + 97},
        {1, 97, 1000, 999, 85 + 999 * 97},
        {1, 97, 1000, 1000, 85},
        {1, 97, 1000, 1001, 85 + 97},
        {1, 97, 1000, 0xffffffffu, 85 + 295 * 97}, // 4294967295 mod 1000 = 295
        {1, 65535, 3, 2, 85 + 2 * 65535},
        {1, 65535, 3, 0x80000000u, 85 + 2 * 65535}, // 2^31 mod 3 = 2
        {0, 97, 1000, 0, 12},
        {0, 97, 1000, 1003, 12 + 3 * 97},
        {0, 9, 2, 0xffffffffu, 12 + 9},
    };
    for (const auto &c : cases) {
        o.isTextFormat = c.text;
        o.lineLength = c.L;
        o.numLines = c.N;
        EXPECT_EQ(clogAbsLineToPos(&o, c.slot), c.want) << "text " << c.text << " slot " << c.slot;
    }
}

// ---- Record headers ----

TEST(RecHeader, DecodesTextAndBinaryImagesWithinTheirBytes) {
    const struct {
        const char *name;
        std::string image;
        int text;
        uint32_t seq;
        uint16_t len;
    } cases[] = {
        {"text", "[0000002a 0006 ]", 1, 0x2a, 6},
        {"text max", "[ffffffff ffff ]", 1, 0xffffffff, 0xffff},
        {"text upper-case", "[0000002A 000B ]", 1, 0x2a, 0xb},
        {"blank", "[              ]", 1, 0, 0},
        // Damaged: no spaces, so each field runs to the end of the 16 bytes.
        {"text no spaces", "[123456789abcdef", 1, 0x89abcdef, 0xcdef},
        {"text short fields", "[2a 7           ]", 1, 0x2a, 0},
        {"binary", be32(0xdeadbeef) + be16(0x1234) + std::string(2, '\0'), 0, 0xdeadbeef, 0x1234},
        {"binary blank", std::string(8, '\0'), 0, 0, 0},
        {"binary unused bytes ignored", be32(5) + be16(6) + "\xff\xff", 0, 5, 6},
    };
    for (const auto &c : cases) {
        Guarded g(c.image);
        const ClogRecHeader rh = clogfmt::decodeRecHeader(g.data(), c.text != 0);
        EXPECT_EQ(rh.seq, c.seq) << c.name;
        EXPECT_EQ(rh.len, c.len) << c.name;
        EXPECT_EQ(std::memcmp(g.data(), c.image.data(), c.image.size()), 0) << c.name << ": image changed";
    }
}

TEST(RecHeader, GetRecHeaderFromATextLog) {
    const uint16_t L = 30;
    const uint32_t N = 4;
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t size = 85 + N * L;
    writeFile(path, textHeader(hex(size, 8), hex(L, 4), "00000000") + "\n" + textLine(L, 0x2a, "hello") +
                        blankTextSlot(L) + textSlot(L, 0xffffffff, 0x1234, "x", true) +
                        textSlot(L, 0, 5, "abcd"));
    const struct {
        uint32_t slot;
        int rc;
        uint32_t seq;
        uint16_t len;
    } cases[] = {
        {0, CLOG_OK, 0x2a, 6},         {1, CLOG_NOLINES, 0, 0},  {2, CLOG_OK, 0xffffffff, 0x1234},
        {3, CLOG_OK, 0, 5},            {4, CLOG_OK, 0x2a, 6},    {0xffffffffu, CLOG_OK, 0, 5},
    };
    for (int method : {1, 2}) {
        Handle h;
        attach(h, path, method, 1, L, N);
        for (const auto &c : cases) {
            ClogRecHeader rh{99, 99};
            EXPECT_EQ(clogGetRecHeader(h, c.slot, &rh), c.rc) << "method " << method << " slot " << c.slot;
            EXPECT_EQ(rh.seq, c.seq) << "method " << method << " slot " << c.slot;
            EXPECT_EQ(rh.len, c.len) << "method " << method << " slot " << c.slot;
        }
    }
}

// The smallest binary slots: the last one ends 8 bytes after its start plus
// the newline, so a read of more than the 8-byte header would run past the
// end of the file (and of the mapping).
TEST(RecHeader, GetRecHeaderReadsOnlyTheBinaryHeader) {
    const uint16_t L = 9;
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, binHeader(12 + 3 * L, L) + blankBinSlot(L) + binSlot(L, 0x01020304, 0x0506, "") +
                        binSlot(L, 0, 1, ""));
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        Handle h;
        attach(h, path, method, 0, L, 3);
        ClogRecHeader rh{};
        EXPECT_EQ(clogGetRecHeader(h, 0, &rh), CLOG_NOLINES);
        EXPECT_EQ(clogGetRecHeader(h, 1, &rh), CLOG_OK);
        EXPECT_EQ(rh.seq, 0x01020304u);
        EXPECT_EQ(rh.len, 0x0506);
        EXPECT_EQ(clogGetRecHeader(h, 2, &rh), CLOG_OK);
        EXPECT_EQ(rh.seq, 0u);
        EXPECT_EQ(rh.len, 1);
    }
}

TEST(RecHeader, GetRecHeaderReportsAFailedRead) {
    // A text log whose last slot was cut short: its header cannot be read whole.
    const uint16_t L = 20;
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, textHeader(hex(85 + 2 * L, 8), hex(L, 4), "00000000") + "\n" + textLine(L, 1, "a") + "[0000");
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        Handle h;
        attach(h, path, method, 1, L, 2);
        ClogRecHeader rh{77, 77};
        EXPECT_EQ(clogGetRecHeader(h, 0, &rh), CLOG_OK);
        rh = {77, 77};
        EXPECT_EQ(clogGetRecHeader(h, 1, &rh), -1);
        EXPECT_EQ(rh.seq, 77u);
    }
}

// ---- File headers ----

namespace {

struct HeaderCase {
    const char *name;
    std::string block; // decoded with have = block.size()
    int rc;
    uint32_t fileSize;
    uint16_t L;
    uint32_t time;
    int text;
};

std::string with(std::string s, size_t at, const std::string &bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
}

} // namespace

TEST(FileHeader, DecodeTextBinaryAndDamagedBlocks) {
    const std::string good = textHeader("00017b3d", "0061", "5f5e1000");
    const std::string nul(1, '\0');
    const HeaderCase cases[] = {
        {"text", good, 0, 0x17b3d, 0x61, 0x5f5e1000, 1},
        {"upper-case digits", textHeader("00017B3D", "0061", "5F5E1000"), 0, 0x17b3d, 0x61, 0x5f5e1000, 1},
        {"another banner", textHeader("00000100", "0011", "00000001", "Hello there"), 0, 0x100, 0x11, 1, 1},
        {"banner of NULs", with(good, 31, std::string(52, '\0')), 0, 0x17b3d, 0x61, 0x5f5e1000, 1},
        {"magic ends at a NUL", with(good, 6, nul), 0, 0x17b3d, 0x61, 0x5f5e1000, 1},
        // The slot length runs on into the time field and keeps its low 16 bits.
        {"slot length without its space", with(good, 16, "12345"), 0, 0x17b3d, 0x1000, 0x5f5e1000, 1},
        // No space after a field: it runs on to the end of the 84 bytes.
        {"no terminating spaces", "#!clog " + std::string(77, '1'), 0, 0x11111111, 0x1111, 0x11111111, 1},
        // Short blocks: the bytes not delivered count as NUL.
        {"short, 20 bytes", "#!clog 00000100 0061", 0, 0x100, 0x61, 0, 1},
        {"short, magic only", "#!clog", 0, 0, 0, 0, 1},
        {"binary", binHeader(0x12345678, 0x0102), 0, 0x12345678, 0x0102, 0, 0},
        {"binary, unused bytes ignored", binHeader(300, 20).substr(0, 10) + "\xff\xff" + std::string(72, 'x'), 0,
         300, 20, 0, 0},
        {"binary, short", be32(0x18675309) + be32(0x100), 0, 0x100, 0, 0, 0},
        {"wrong first word", with(good, 0, "#!clox"), 7, 0, 0, 0, 0},
        {"longer first word", with(good, 6, "g"), 7, 0, 0, 0, 0},
        {"shorter first word", with(good, 5, " "), 7, 0, 0, 0, 0},
        {"leading space", " " + good.substr(0, 83), 7, 0, 0, 0, 0},
        {"upper-case magic", with(good, 0, "#!CLOG"), 7, 0, 0, 0, 0},
        {"magic run into the size", "#!clog00017b3d 0061 5f5e1000 ", 7, 0, 0, 0, 0},
        {"little-endian binary magic", "\x09\x53\x67\x18" + std::string(80, '\0'), 7, 0, 0, 0, 0},
        {"all NUL", std::string(84, '\0'), 7, 0, 0, 0, 0},
        {"empty", "", 7, 0, 0, 0, 0},
        {"short, 3 bytes", "#!c", 7, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        Guarded g(c.block);
        ClogFileHeader hdr{};
        uint32_t time = 0xdddddddd;
        int text = 0x77;
        EXPECT_EQ(clogfmt::decodeHeader(g.bytes(), c.block.size(), &hdr, &time, &text), c.rc) << c.name;
        EXPECT_EQ(std::memcmp(g.data(), c.block.data(), c.block.size()), 0) << c.name << ": block changed";
        if (c.rc != 0) continue;
        EXPECT_EQ(hdr.magic, 0x18675309u) << c.name;
        EXPECT_EQ(hdr.fileSize, c.fileSize) << c.name;
        EXPECT_EQ(hdr.lineLength, c.L) << c.name;
        EXPECT_EQ(time, c.time) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(FileHeader, GetHeaderReadsOneBlockFromTheDescriptor) {
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, textHeader("000000c1", "0030", "00000abc") + "\n" + std::string(96, '.'));
    Handle h;
    h->fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(h->fd, 0);
    ClogFileHeader hdr{};
    uint32_t time = 0;
    int text = 0;
    EXPECT_EQ(clogGetHeader(h, &hdr, &time, &text), CLOG_OK);
    EXPECT_EQ(hdr.magic, 0x18675309u);
    EXPECT_EQ(hdr.fileSize, 0xc1u);
    EXPECT_EQ(hdr.lineLength, 0x30);
    EXPECT_EQ(time, 0xabcu);
    EXPECT_EQ(text, 1);
    EXPECT_EQ(lseek(h->fd, 0, SEEK_CUR), 84);
    close(h->fd);
    h->fd = -1;
}

TEST(FileHeader, GetHeaderOfShortAndBinaryFiles) {
    TempDir dir;
    const struct {
        const char *name;
        std::string bytes;
        int rc;
        uint32_t fileSize;
        uint16_t L;
        int text;
    } cases[] = {
        {"short text", "#!clog 00000100 0061", 0, 0x100, 0x61, 1},
        {"binary", binHeader(12 + 2 * 9, 9) + std::string(18, '\0'), 0, 30, 9, 0},
        {"not a log", "hello world, this is not a log\n", 7, 0, 0, 0},
        {"empty", "", 7, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const std::string path = dir.file(c.name);
        writeFile(path, c.bytes);
        Handle h;
        h->fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(h->fd, 0);
        ClogFileHeader hdr{};
        uint32_t time = 0x55;
        int text = 0x55;
        EXPECT_EQ(clogGetHeader(h, &hdr, &time, &text), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(hdr.fileSize, c.fileSize) << c.name;
            EXPECT_EQ(hdr.lineLength, c.L) << c.name;
            EXPECT_EQ(text, c.text) << c.name;
            EXPECT_EQ(time, 0u) << c.name;
        }
        close(h->fd);
        h->fd = -1;
    }
}

TEST(FileHeader, GetHeaderOnAnUnreadableDescriptorGivesReadPerm) {
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, textHeader("000000c1", "0030", "00000abc"));
    Handle h;
    h->fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(h->fd, 0);
    ClogFileHeader hdr{};
    uint32_t time = 0;
    int text = 0;
    EXPECT_EQ(clogGetHeader(h, &hdr, &time, &text), CLOG_ERR_READPERM);
    close(h->fd);
    h->fd = -1;
}
