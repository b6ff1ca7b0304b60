// Writes the fuzzers' seed corpus: small logs in both forms (text logs made
// by the library, binary logs put together byte by byte), damaged copies of
// them, and inputs for the decoders. Run from the source tree:
//   build-fuzz/bin/fuzz_make_corpus fuzz/corpus
// The creation time in text headers is set to 0, so a run gives the same
// files every time.
#include "clog.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string outDir;

std::string readFile(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string &sub, const std::string &name, const std::string &bytes) {
    const std::string p = outDir + "/" + sub + "/" + name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

void patch(std::string &s, size_t at, const std::string &bytes) {
    if (at + bytes.size() <= s.size()) s.replace(at, bytes.size(), bytes);
}

// A text log made by the library, with the given lines appended in turn.
std::string textLog(uint32_t slots, uint32_t lineSize, const std::vector<std::string> &lines) {
    const std::string tmp = outDir + "/.scratch";
    ClogObject *h = clog_create();
    if (clog_new_file_nl(h, tmp.c_str(), slots, lineSize) != 0) std::exit(1);
    for (const auto &l : lines)
        if (clog_write_rec(h, l.c_str()) != 0) std::exit(1);
    clog_destroy(h);
    std::string s = readFile(tmp);
    unlink(tmp.c_str());
    patch(s, 21, "00000000"); // the creation time
    return s;
}

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }

// Binary-form slot: header, text, newline after a final chunk's text and
// zeros; or the marker and newline of a continued chunk.
std::string binSlot(uint16_t L, uint32_t seq, uint16_t len, const std::string &text, bool continued) {
    std::string s = be32(seq) + be16(len) + std::string(2, '\0') + text;
    if (continued) {
        s.resize(L - 3u, '\0');
        s += " \\\n";
    } else {
        s += "\n";
        s.resize(L, '\0');
    }
    return s;
}

// A binary log of `slots` slots of L bytes holding the given lines, stored
// as the appender stores them, from slot `start` on.
std::string binLog(uint16_t L, uint32_t slots, const std::vector<std::string> &lines, uint32_t firstSeq = 0,
                   uint32_t start = 0) {
    std::vector<std::string> img(slots, std::string(L, '\0'));
    const size_t F = L - 9u, K = L - 11u;
    uint32_t slot = start, seq = firstSeq;
    for (const auto &l : lines) {
        size_t done = 0;
        while (done < l.size()) {
            const size_t rest = l.size() - done;
            const bool cont = rest > F;
            const size_t take = cont ? K : rest;
            img[slot % slots] = binSlot(L, seq, uint16_t(rest + 1), l.substr(done, take), cont);
            done += take;
            ++slot;
        }
        ++seq;
    }
    std::string s = be32(0x18675309u) + be32(12 + slots * L) + be16(L) + std::string(2, '\0');
    for (const auto &i : img) s += i;
    return s;
}

std::string repeat(const std::string &unit, size_t n) {
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    outDir = argv[1];
    std::filesystem::create_directories(outDir + "/open");
    std::filesystem::create_directories(outDir + "/parse");
    std::filesystem::create_directories(outDir + "/syslog");
    const std::string split = repeat("split-", 50);  // two slots of 20 bytes
    const std::string longer = repeat("Longer.", 75); // several slots

    // ---- Valid logs ----
    const std::string empty = textLog(6, 20, {});
    put("open", "text-empty", empty);
    const std::string lines = textLog(8, 20, {"zero", split, "two", "three. \\"});
    put("open", "text-lines", lines);
    // Wrapped several times; a line split over the last slot and slot 0.
    std::vector<std::string> many;
    for (int i = 0; i < 13; ++i) many.push_back(i % 4 == 1 ? split : "line " + std::to_string(i));
    put("open", "text-wrapped", textLog(7, 20, many));
    put("open", "text-long-line", textLog(9, 24, {"a", longer, "b"}));
    put("open", "text-tiny-slots", textLog(4, 3, {"abc", "de"}));
    put("open", "text-no-text", textLog(3, 0, {}));

    put("open", "bin-empty", binLog(24, 5, {}));
    put("open", "bin-lines", binLog(24, 6, {"zero", repeat("bin", 30), "two"}));
    put("open", "bin-wrapped", binLog(20, 5, {"w0", repeat("xy", 14), "w2", "w3", "w4"}, 0xfffffffeu, 3));
    std::string minSlot = binLog(9, 4, {});
    patch(minSlot, 12, binSlot(9, 5, 1, "", false)); // a record without text
    put("open", "bin-min-slot", minSlot);

    // ---- Damaged ones ----
    std::string d = lines;
    patch(d, 7, "0000ffff"); // stated size beyond the file
    put("open", "damaged-size", d);
    d = lines;
    patch(d, 16, "0000"); // slot length 0
    put("open", "damaged-slot-length", d);
    d = lines;
    patch(d, 85 + 37 + 10, "ffff"); // a first chunk claiming 65534 bytes
    put("open", "damaged-len", d);
    d = lines;
    patch(d, 85 + 1, "zz!!~~@@"); // a sequence field that is not hex
    patch(d, 85 + 37 * 2 + 9, "x"); // a header missing a separator
    put("open", "damaged-rec-header", d);
    put("open", "damaged-short-header", lines.substr(0, 40));
    d = binLog(16, 4, {repeat("c", 40)});
    patch(d, 12 + 16 * 3 + 4, be16(0xfff0)); // continued chunks without end
    put("open", "damaged-chain", d);
    d = binLog(16, 4, {"a", "b", "c", "d"}, 7);
    patch(d, 12 + 16 * 2, be32(40)); // a gap in the numbering
    put("open", "damaged-gap", d);
    d = binLog(16, 3, {});
    for (int i = 0; i < 3; ++i) patch(d, 12 + 16 * size_t(i), binSlot(16, 5, 8, "sssssss", false));
    put("open", "damaged-same-seq", d); // no slot ends the run

    // ---- Decoder inputs ----
    put("parse", "text-header", empty.substr(0, 85));
    put("parse", "bin-header", binLog(24, 1, {}).substr(0, 12));
    put("parse", "text-rec-header", lines.substr(85, 37));
    put("parse", "text-blank-rec", empty.substr(85, 37));
    put("parse", "bin-rec-header", binLog(24, 1, {"hi"}).substr(12, 24));
    put("parse", "lines", std::string("one\ntwo\n\nthree\n"));
    put("parse", "hex", std::string("0123456789abcdefABCDEF xyz"));
    put("parse", "header-no-spaces", std::string("#!clog0000004e00140000000000\n") + std::string(60, 'x'));

    // Datagrams as senders make them, stored lines, typed times.
    const std::string bom = "\xef\xbb\xbf";
    put("syslog", "5424-sd", "<165>1 2003-10-11T22:14:15.003+02:00 mymachine.example.com evntslog - ID47 "
                             "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] " +
                                 bom + "An application event log entry");
    put("syslog", "5424-bom", "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - " + bom +
                                  "'su root' failed for lonvick on /dev/pts/8");
    put("syslog", "5424-nil", "<13>1 - - - - - - no time, no host");
    put("syslog", "5424-logger", "<13>1 2026-12-24T10:25:38.422417+01:00 web1 app 812 - [timeQuality tzKnown=\"1\" "
                                 "isSynced=\"1\" syncAccuracy=\"117000\"] hello");
    put("syslog", "5424-escapes", "<13>1 - h a p m [a@1 x=\"q\\]\\\"\"][b@2] after");
    put("syslog", "5424-leap", "<191>1 2016-12-31T23:59:60.999999999-23:59 h a - - - leap");
    put("syslog", "5424-unclosed", "<13>1 - h a - - [x y=\"z] more");
    put("syslog", "5424-bad-month", "<13>1 2003-13-11T22:14:15Z h a - - - bad month");
    put("syslog", "3164-device", "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8");
    put("syslog", "3164-glibc", std::string("<11>Dec 24 09:25:38 cron[123]: job done\n", 40));
    put("syslog", "3164-padded", "<30>Jan  5 01:02:03 myhost ntpd[77]: sync");
    put("syslog", "3164-year", "<189>May 21 2017 00:00:00: %ASA-5-111008: User 'enable_15' executed the command");
    put("syslog", "3164-fraction", "<13>Mar  7 19:06:53.123: fe80::1 %LINK-3-UPDOWN: down");
    put("syslog", "3164-iso", "<13>2003-10-11T22:14:15.5Z 2001:db8::7 tag: iso in bsd");
    put("syslog", "3164-no-time", "<13>app: no time");
    put("syslog", "no-pri", "no priority at all");
    put("syslog", "pri-high", "<192>too high");
    put("syslog", "pri-zero", "<013>leading zero");
    put("syslog", "pri-open", "<13");
    put("syslog", "nul-newline", std::string("<13>a\nb\0c\n\0\r\n", 14));
    put("syslog", "controls", "<13>t: \x1b[2J\x1b]0;title\x07 \xc2\x9b" "31m \xff\xfe\xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82\xac");
    put("syslog", "long", "<13>long[1]: " + std::string(3000, 'x'));
    put("syslog", "long-tag", "<13>1 - h " + std::string(60, 'a') + " " + std::string(140, 'p') + " - - long fields");
    put("syslog", "line", "2026-12-24T09:25:38.422417Z web1 daemon.err nginx[812]: upstream timed out");
    put("syslog", "line-keyvalue", "2026-12-24T09:25:38.422417Z web1 user.notice -: key: value");
    put("syslog", "line-spdlog", "[2026-12-25 08:16:30.768] [app] [warning] disk nearly full");
    put("syslog", "line-python", "2026-12-25 08:17:33,674 - app - ERROR - failed");
    put("syslog", "line-basic", "CRITICAL:root:boom");
    put("syslog", "line-bsd", "Dec 25 08:17:33 host x: y");
    put("syslog", "typed-ago", "-100000000w");
    put("syslog", "typed-local", "2026-12-24 10:25");
    return 0;
}
