// How volume creation reports its progress. The volume core has no user interface (it is
// also linked into the driver host); the format progress display implements this, and
// tests implement it directly.
#pragma once

#include <cstdint>

class FormatProgress {
public:
    virtual ~FormatProgress() = default;
    // A new run over totalSectors sectors begins.
    virtual void InitFormatProgress(int64_t totalSectors) = 0;
    // sectorsDone of the total are written; answering 1 stops the run (cancelled).
    virtual int UpdateFormatProgress(int64_t sectorsDone) = 0;
};
