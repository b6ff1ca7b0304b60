// The C++ interface as an installed program sees it: clog.hpp alone.
#include <clog.hpp>

#include <iostream>

int main(int argc, char **argv) {
    if (argc < 2) return 1;
    try {
        clog::Log log = clog::Log::create(argv[1], 4, 40);
        // Each short line fills one of the 4 slots, so "five", number 4, overwrites "one", number
        // 0.
        for (const char *text : {"one", "two", "three", "four", "five"}) log.append(text);
        std::string got;
        for (const clog::Line &l : log.lines()) got += std::to_string(l.seq) + ' ' + l.text + ';';
        // Lines come oldest first, keeping their numbers, and without the newline that the C read
        // returns.
        bool ok = got == "1 two;2 three;3 four;4 five;";
        std::cout << (ok ? "consumer ok" : "consumer failed: " + got) << '\n';
        return ok ? 0 : 1;
    } catch (const clog::Error &e) {
        std::cout << "consumer failed: " << e.what() << '\n';
        return 1;
    }
}
