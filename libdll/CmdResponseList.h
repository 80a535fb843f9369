// CCmdResponseList: a batch of armband command lines and their responses.
//
// The framework builds the batch and hands it to a command library, which
// runs the lines and writes each response into it; the framework then reads
// the responses back and destroys the batch. Each library carries its own
// copy of this class, and both copies work on the same object, so the two
// layouts below and the allocator (the process-wide calloc/realloc/free, and
// nothing else) are a contract between the libraries. Never change a field.
//
// Not thread-safe: a batch belongs to one thread at a time, but for its stop,
// which any thread may ask for while the command library runs it. The stop is
// kept outside the object (qvplatform/BatchStop.h), so that a batch built by
// an outside caller, with anything in its padding, runs as it should.
#ifndef QVDLL_CMDRESPONSELIST_H
#define QVDLL_CMDRESPONSELIST_H

#include <qvplatform/BatchStop.h>

#include <cstddef>
#include <cstdint>

// Flag bits of an entry, read by the command library.
enum : uint32_t {
    CMD_FLAG_CONTINUE = 1,     // on failure, go on with the next line
    CMD_FLAG_STOP = 2,         // on failure, end the run with this line's index (tested before 1)
    CMD_FLAG_CONDITIONAL = 4,  // run only when the armband's capabilities share a bit with the entry's
};

// Response codes of an entry.
enum : int32_t {
    CMD_RESPONSE_DONE = 0,      // set at creation, and again when the line completed
    CMD_RESPONSE_FAILED = -1,   // set when the command library reaches the line; stays when it failed
    CMD_RESPONSE_SKIPPED = -2,  // skipped: the capability is missing
};

struct CmdResponseEntry {
    char* pszCmd;       // owned copy of the command line
    char* pszResponse;  // owned response text, or null
    int32_t nCmdID;     // the caller's id, carried unread
    uint32_t dwFlags;
    uint32_t dwCapability;
    int32_t nResponseCode;
};

static_assert(sizeof(void*) == 8, "the batch layout is the 64-bit one");
static_assert(sizeof(CmdResponseEntry) == 32, "entry layout is shared between libraries");
static_assert(offsetof(CmdResponseEntry, pszCmd) == 0);
static_assert(offsetof(CmdResponseEntry, pszResponse) == 8);
static_assert(offsetof(CmdResponseEntry, nCmdID) == 16);
static_assert(offsetof(CmdResponseEntry, dwFlags) == 20);
static_assert(offsetof(CmdResponseEntry, dwCapability) == 24);
static_assert(offsetof(CmdResponseEntry, nResponseCode) == 28);

class CCmdResponseList {
public:
    CCmdResponseList() = default;
    ~CCmdResponseList();
    CCmdResponseList(const CCmdResponseList&) = delete;
    CCmdResponseList& operator=(const CCmdResponseList&) = delete;

    // Appends a line and returns its index; -1 for a null or empty text, an
    // exhausted heap, or a full batch. Room grows by 25 entries at a time.
    [[nodiscard]] int AddCmd(const char* cmd, int32_t cmdID, uint32_t flags, uint32_t capability);

    uint32_t GetCount() const { return m_dwCount; }
    // out of range: null, -1, 0, 0, null, -1
    const char* GetCmdString(uint32_t index) const;
    int32_t GetCmdID(uint32_t index) const;
    uint32_t GetCmdFlags(uint32_t index) const;
    uint32_t GetCapability(uint32_t index) const;
    const char* GetResponseString(uint32_t index) const;
    int32_t GetResponseCode(uint32_t index) const;

    // stores the code; does nothing out of range
    void SetResponseCode(uint32_t index, int32_t code);
    // Replaces the response by a copy of the first length characters of the
    // text (0: the whole text; a length beyond the text stops at its end).
    // 0 on success; -1 for an index out of range, a null text, a negative
    // length or an exhausted heap (the entry then has no response text).
    [[nodiscard]] int SetResponseString(uint32_t index, const char* text, int32_t length);
    // Replaces the response by a zero-filled text of length characters for
    // the caller to write in place (its terminating NUL is there already).
    // Null for an index out of range or an exhausted heap (the entry then has
    // no response text).
    [[nodiscard]] char* AllocResponseString(uint32_t index, size_t length);

    // index of the line at which the command library ended a failed run; 0
    // until set
    int32_t GetFailedIndex() const { return m_nFailedIndex; }
    void SetFailedIndex(int32_t index) { m_nFailedIndex = index; }

    // A stop asked for while the batch runs (any thread): the command
    // library sends nothing more to the armband, and the line it was on and
    // those after it fail.
    void RequestStop() { qvp::requestBatchStop(this); }
    bool StopRequested() const { return qvp::batchStopRequested(this); }

    // the one allocator of the batch's memory
    static void* MyAlloc(size_t size);
    static void* MyRealloc(void* p, size_t size);
    static void MyFree(void* p);

private:
    friend struct CCmdResponseListLayout;

    uint32_t m_dwCount = 0;
    size_t m_nCapacity = 0;
    CmdResponseEntry* m_pEntries = nullptr;
    int32_t m_nFailedIndex = 0;
    // 4 bytes of padding follow: nothing of the batch is kept there
};

struct CCmdResponseListLayout {
    static_assert(sizeof(CCmdResponseList) == 32, "batch layout is shared between libraries");
    static_assert(offsetof(CCmdResponseList, m_dwCount) == 0);
    static_assert(offsetof(CCmdResponseList, m_nCapacity) == 8);
    static_assert(offsetof(CCmdResponseList, m_pEntries) == 16);
    static_assert(offsetof(CCmdResponseList, m_nFailedIndex) == 24);
};

#endif
