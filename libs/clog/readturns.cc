// Reading a range in turns of the read lock.
#include "readturns.h"

#include <ctime>

namespace {

// How long one turn holds the read lock, at most, and how many lines go by
// between two looks at the clock (a look costs more than a line).
constexpr long long kTurnMicros = 1000;
constexpr uint32_t kLinesBetweenLooks = 64;

// The tests' turns; changed only while no range is read.
uint32_t iTurnLines = 0;
void (*pBetweenTurns)(void *) = nullptr;
void *pBetweenCtx = nullptr;

long long nowMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

void clogSetReadTurns(uint32_t lines, void (*between)(void *), void *ctx) {
    iTurnLines = lines;
    pBetweenTurns = between;
    pBetweenCtx = ctx;
}

// Only the outermost lock is let go between turns; without record locks (a
// log on nfs) there is nothing to let go.
void ClogTurn::begin() {
    cut_ = false;
    mayCut_ = h_->lockDepth == 1 && h_->isLocalFile;
    // Looked at as the line after the turn's last comes.
    untilLook_ = !mayCut_ ? UINT32_MAX : iTurnLines ? iTurnLines + 1 : kLinesBetweenLooks;
    start_ = mayCut_ && !iTurnLines ? nowMicros() : 0;
}

bool ClogTurn::over() {
    if (!mayCut_) {
        untilLook_ = UINT32_MAX;
        return false;
    }
    if (iTurnLines) return true;
    untilLook_ = kLinesBetweenLooks;
    return nowMicros() - start_ >= kTurnMicros;
}

void ClogTurn::between() {
    if (pBetweenTurns) pBetweenTurns(pBetweenCtx);
}
