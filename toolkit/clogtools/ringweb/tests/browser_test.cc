// The ringweb page in a real headless Chromium, driven through chromedriver
// (WebDriver over HTTP on 127.0.0.1): the lines shown with their fields, a
// line holding markup shown as text and never run, the filters, the chart
// drawn, live lines appearing. With RINGWEB_SCREENSHOT set to a path, a
// screenshot of the page is written there.
#include "webtest.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace cmdtest;
using namespace webtest;

namespace {

std::string decodeBase64(const std::string &s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int have = 0;
    for (const char c : s) {
        const int v = val(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xff);
        }
    }
    return out;
}

// A browser session of chromedriver's, ended (and the browser with it) at
// the end of the scope.
class Browser {
public:
    Browser(const std::string &driver, const std::string &chromium, const std::string &profile) {
        port_ = freeTcpPort();
        driver_ = std::make_unique<Process>(driver, std::vector<std::string>{"--port=" + std::to_string(port_)}, false);
        const bool up = waitUntil([&] { return get(port_, "/status").json()["value"]["ready"].b; }, 10000, 50);
        if (!up) return;
        std::string args = "\"--headless\",\"--disable-gpu\",\"--disable-quic\",\"--no-first-run\","
                           "\"--disable-background-networking\",\"--disable-component-update\",\"--disable-sync\","
                           "\"--window-size=1200,800\",\"--user-data-dir=" + profile + "\"";
        // The sandbox cannot start as root (CI runs tests as root).
        if (geteuid() == 0) args += ",\"--no-sandbox\"";
        const std::string caps = "{\"capabilities\":{\"alwaysMatch\":{\"goog:chromeOptions\":{\"binary\":" +
                                 jsonString(chromium) + ",\"args\":[" + args + "]}}}}";
        const Reply r = send(port_, "POST", "/session", caps, {}, "127.0.0.1", 30000);
        session_ = r.json()["value"]["sessionId"].str;
        error_ = r.body;
    }
    ~Browser() {
        if (!session_.empty()) send(port_, "DELETE", "/session/" + session_, "", {}, "127.0.0.1", 10000);
        if (driver_ && driver_->pid() > 0) {
            kill(driver_->pid(), SIGTERM);
            driver_->finish(5000);
        }
    }
    bool ok() const { return !session_.empty(); }
    const std::string &error() const { return error_; }

    bool go(const std::string &url) {
        return send(port_, "POST", path("/url"), "{\"url\":" + jsonString(url) + "}").status == 200;
    }
    // The value the script returns (a function body).
    Json run(const std::string &script) {
        const Reply r = send(port_, "POST", path("/execute/sync"),
                             "{\"script\":" + jsonString(script) + ",\"args\":[]}");
        return r.json()["value"];
    }
    // Until the script returns true.
    bool until(const std::string &script, int timeoutMs = 5000) {
        return waitUntil([&] { return run(script).b; }, timeoutMs, 50);
    }
    std::string screenshot() { return decodeBase64(send(port_, "GET", path("/screenshot"), "").json()["value"].str); }

private:
    std::string path(const std::string &what) const { return "/session/" + session_ + what; }
    int port_ = 0;
    std::unique_ptr<Process> driver_;
    std::string session_, error_;
};

// A time some seconds before now, as the tools stamp it.
std::string stamp(int secondsAgo) {
    const time_t t = time(nullptr) - secondsAgo;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return buf;
}

std::string formLine(int secondsAgo, const char *pri, const char *tag, const std::string &msg) {
    return stamp(secondsAgo) + " gw " + pri + " " + tag + ": " + msg;
}

// The messages of the rows shown, top to bottom.
const char kRows[] =
    "return Array.from(document.querySelectorAll('#lines .line')).map("
    "r => (r.querySelector('.msg') || r.querySelector('.text')).textContent);";

TEST(RingwebBrowser, PageShowsFiltersChartsAndFollows) {
    const std::string chromium = findProgram("chromium"), driver = findProgram("chromedriver");
    if (chromium.empty() || driver.empty()) GTEST_SKIP() << "chromium or chromedriver is not installed";
    ScopedEnv tz("TZ", "UTC");
    TempDir dir;
    const std::string log = dir.file("gw.log");
    const std::string markup = "<script>window.pwned=1</script><img src=x onerror=\"window.pwned=2\"> <b>bold</b>";
    const std::vector<std::string> lines = {
        formLine(290, "daemon.info", "dhcpd[310]", "lease 192.168.1.23 to 3c:22:fb:10:aa:01"),
        formLine(255, "daemon.warning", "dhcpd[310]", "pool 80% used"),
        formLine(225, "kern.err", "kernel", "eth1: link down"),
        formLine(223, "daemon.notice", "netd", "failing over to lte0"),
        formLine(145, "auth.err", "sshd[4411]", markup),
        "a line of some other program, with no fields at all and long enough to wrap across the width of the page "
        "when the window is narrow: " + std::string(160, '=') + " end",
        formLine(114, "kern.info", "kernel", "eth1: link up 1000Mb/s full duplex"),
    };
    {
        Log l;
        ASSERT_TRUE(l.create(log, 500, 400));
        for (const std::string &t : lines) ASSERT_EQ(l.append(t), CLOG_OK);
    }
    Server web({log});
    ASSERT_GT(web.port(), 0) << web.process().err();
    Browser b(driver, chromium, dir.file("profile"));
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(web.port()) + "/"));

    // The lines, oldest at the top, with their fields.
    ASSERT_TRUE(b.until("return document.querySelectorAll('#lines .line').length === 7;")) << b.run(kRows).items.size();
    const Json rows = b.run(kRows);
    ASSERT_EQ(rows.items.size(), 7u);
    EXPECT_EQ(rows.items[0].str, "lease 192.168.1.23 to 3c:22:fb:10:aa:01");
    EXPECT_EQ(rows.items[4].str, markup);
    EXPECT_EQ(rows.items[6].str, "eth1: link up 1000Mb/s full duplex");
    EXPECT_EQ(b.run("const r = document.querySelectorAll('#lines .line')[0];"
                    "return [r.querySelector('.host').textContent, r.querySelector('.pri').textContent,"
                    " r.querySelector('.tag').textContent].join(' ');")
                  .str,
              "gw daemon.info dhcpd[310]:");
    // Markup in a line is text: nothing of it became an element or ran.
    EXPECT_EQ(b.run("return document.querySelectorAll('#lines script, #lines img, #lines b').length;").integer(), 0);
    EXPECT_EQ(b.run("return typeof window.pwned;").str, "undefined");
    // A long line wraps within the page instead of widening it.
    EXPECT_TRUE(b.run("const t = document.querySelector('#lines .text');"
                      "return t.getBoundingClientRect().height > 30 &&"
                      " document.documentElement.scrollWidth <= window.innerWidth;")
                    .b);

    // The chart: bars drawn, in the colours of the severities.
    ASSERT_TRUE(b.until("return Number(document.getElementById('chart').dataset.bars) >= 3;"));
    const char kColour[] = "const c = document.getElementById('chart'), g = c.getContext('2d');"
                           "const d = g.getImageData(0, 0, c.width, c.height).data; let n = 0;"
                           "for (let i = 0; i < d.length; i += 4) if (d[i] === %d && d[i+1] === %d && d[i+2] === %d) ++n;"
                           "return n;";
    char script[512];
    std::snprintf(script, sizeof script, kColour, 0xe5, 0x39, 0x35); // err
    EXPECT_GT(b.run(script).integer(), 50);
    std::snprintf(script, sizeof script, kColour, 0x43, 0xa0, 0x47); // info
    EXPECT_GT(b.run(script).integer(), 50);

    if (const char *shot = std::getenv("RINGWEB_SCREENSHOT")) {
        // A moment for the stream to open, so the page says it is live.
        b.until("return document.getElementById('status').textContent === 'live';");
        const std::string png = b.screenshot();
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        std::ofstream(shot, std::ios::binary) << png;
    }

    // Live: a line appended shows at the bottom.
    ASSERT_TRUE(b.until("return document.getElementById('status').textContent === 'live';"));
    {
        Log l;
        ASSERT_TRUE(l.open(log, 1));
        ASSERT_EQ(l.append(formLine(60, "daemon.crit", "ups", "on battery")), CLOG_OK);
    }
    ASSERT_TRUE(b.until("const r = document.querySelectorAll('#lines .line');"
                        "return r.length === 8 && r[7].querySelector('.msg').textContent === 'on battery';"));

    // Severity: err and worse.
    b.run("const s = document.getElementById('sev'); s.value = 'err'; s.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(b.until("return document.querySelectorAll('#lines .line').length === 3;")) << b.run(kRows).items.size();
    Json shown = b.run(kRows);
    EXPECT_EQ(shown.items[0].str, "eth1: link down");
    EXPECT_EQ(shown.items[1].str, markup);
    EXPECT_EQ(shown.items[2].str, "on battery");
    // Tag and text.
    b.run("document.getElementById('sev').value = '';"
          "document.getElementById('tag').value = 'kernel';"
          "document.getElementById('text').value = 'LINK';"
          "document.querySelector('#controls button').click();");
    ASSERT_TRUE(b.until("return document.querySelectorAll('#lines .line').length === 0;", 3000) ||
                b.until("return document.querySelectorAll('#lines .line').length === 2;", 3000));
    // "LINK" has capitals: its case counts, and no line has it so.
    EXPECT_EQ(b.run(kRows).items.size(), 0u);
    b.run("document.getElementById('text').value = 'link';"
          "document.querySelector('#controls button').click();");
    ASSERT_TRUE(b.until("return document.querySelectorAll('#lines .line').length === 2;"));
    shown = b.run(kRows);
    EXPECT_EQ(shown.items[0].str, "eth1: link down");
    EXPECT_EQ(shown.items[1].str, "eth1: link up 1000Mb/s full duplex");
    // A line that does not pass the filters is not shown live either.
    {
        Log l;
        ASSERT_TRUE(l.open(log, 1));
        ASSERT_EQ(l.append(formLine(30, "daemon.info", "netd", "link state polled")), CLOG_OK);
        ASSERT_EQ(l.append(formLine(29, "kern.info", "kernel", "eth2: link up")), CLOG_OK);
    }
    ASSERT_TRUE(b.until("return document.querySelectorAll('#lines .line').length === 3;"));
    EXPECT_EQ(b.run(kRows).items[2].str, "eth2: link up");

    // A time range: between two times, not live.
    b.run("document.getElementById('tag').value = ''; document.getElementById('text').value = '';"
          "const r = document.getElementById('range'); r.value = 'custom'; r.dispatchEvent(new Event('change'));"
          "document.getElementById('since').value = '" + stamp(230).substr(0, 19) + "Z';"
          "document.getElementById('until').value = '" + stamp(140).substr(0, 19) + "Z';"
          "document.querySelector('#controls button').click();");
    // The line without a time takes that of the line before it.
    ASSERT_TRUE(b.until("return document.querySelectorAll('#lines .line').length === 4;")) << b.run(kRows).items.size();
    shown = b.run(kRows);
    EXPECT_EQ(shown.items[0].str, "eth1: link down");
    EXPECT_EQ(shown.items[2].str, markup);
    EXPECT_EQ(shown.items[3].str, lines[5]);
    EXPECT_EQ(b.run("return document.getElementById('status').textContent;").str, "range ends: not live");
    EXPECT_EQ(b.run("return typeof window.pwned;").str, "undefined");
}

} // namespace
