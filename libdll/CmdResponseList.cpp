/*
 * Keeps an array of entries, each owning separately allocated copies of its command text and
 * response text. AddCmd fills a slot and only then advances m_dwCount; the getters and setters
 * check an index against that count before touching the array, so a slot that was not completed
 * stays out of reach. Memory goes through MyAlloc, MyRealloc and MyFree.
 */
#include "CmdResponseList.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kGrowth = 25;
}

void* CCmdResponseList::MyAlloc(size_t size) { return std::calloc(1, size); }

void* CCmdResponseList::MyRealloc(void* p, size_t size) { return std::realloc(p, size); }

void CCmdResponseList::MyFree(void* p) { std::free(p); }

CCmdResponseList::~CCmdResponseList() {
    // The stop request is kept outside the object under this address, so it is dropped before
    // another batch can be built at the same place.
    qvp::forgetBatchStop(this);
    if (!m_pEntries) return;
    for (uint32_t i = 0; i < m_dwCount; ++i) {
        MyFree(m_pEntries[i].pszCmd);
        if (m_pEntries[i].pszResponse) MyFree(m_pEntries[i].pszResponse);
    }
    MyFree(m_pEntries);
}

int CCmdResponseList::AddCmd(const char* cmd, int32_t cmdID, uint32_t flags, uint32_t capability) {
    if (!cmd || cmd[0] == '\0') return -1;
    if (m_dwCount >= static_cast<uint32_t>(INT_MAX)) return -1;  // the index must fit the result
    if (m_dwCount == m_nCapacity) {
        size_t capacity = m_nCapacity + kGrowth;
        // Past 25 entries the next step is 50, or 1600 bytes at 32 each; the division keeps that
        // product from wrapping.
        if (capacity > SIZE_MAX / sizeof(CmdResponseEntry)) return -1;
        // The result goes to its own variable, since a failed realloc leaves the old array valid
        // and still owned by m_pEntries.
        void* grown = MyRealloc(m_pEntries, capacity * sizeof(CmdResponseEntry));
        if (!grown) return -1;
        m_pEntries = static_cast<CmdResponseEntry*>(grown);
        m_nCapacity = capacity;
    }
    CmdResponseEntry& e = m_pEntries[m_dwCount];
    // Memory from realloc is not cleared; zeroing gives a null response and response code 0.
    std::memset(&e, 0, sizeof e);
    size_t n = std::strlen(cmd);
    auto* copy = static_cast<char*>(MyAlloc(n + 1));
    if (!copy) return -1;
    std::memcpy(copy, cmd, n + 1);
    e.pszCmd = copy;
    e.nCmdID = cmdID;
    e.dwFlags = flags;
    e.dwCapability = capability;
    return static_cast<int>(m_dwCount++);
}

const char* CCmdResponseList::GetCmdString(uint32_t index) const {
    return index < m_dwCount ? m_pEntries[index].pszCmd : nullptr;
}

int32_t CCmdResponseList::GetCmdID(uint32_t index) const { return index < m_dwCount ? m_pEntries[index].nCmdID : -1; }

uint32_t CCmdResponseList::GetCmdFlags(uint32_t index) const {
    return index < m_dwCount ? m_pEntries[index].dwFlags : 0;
}

uint32_t CCmdResponseList::GetCapability(uint32_t index) const {
    return index < m_dwCount ? m_pEntries[index].dwCapability : 0;
}

const char* CCmdResponseList::GetResponseString(uint32_t index) const {
    return index < m_dwCount ? m_pEntries[index].pszResponse : nullptr;
}

int32_t CCmdResponseList::GetResponseCode(uint32_t index) const {
    return index < m_dwCount ? m_pEntries[index].nResponseCode : -1;
}

void CCmdResponseList::SetResponseCode(uint32_t index, int32_t code) {
    if (index < m_dwCount) m_pEntries[index].nResponseCode = code;
}

int CCmdResponseList::SetResponseString(uint32_t index, const char* text, int32_t length) {
    if (index >= m_dwCount || !text) return -1;
    CmdResponseEntry& e = m_pEntries[index];
    if (e.pszResponse) {
        MyFree(e.pszResponse);
        e.pszResponse = nullptr;
    }
    if (length < 0) return -1;
    // never read past the text's end, whatever length was asked for
    size_t n = length == 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length));
    // The extra byte is already zero from calloc and ends the text: length 2 of "OKAY" stores O, K
    // and NUL.
    auto* copy = static_cast<char*>(MyAlloc(n + 1));
    if (!copy) return -1;
    std::memcpy(copy, text, n);
    e.pszResponse = copy;
    return 0;
}

char* CCmdResponseList::AllocResponseString(uint32_t index, size_t length) {
    if (index >= m_dwCount) return nullptr;
    CmdResponseEntry& e = m_pEntries[index];
    if (e.pszResponse) {
        MyFree(e.pszResponse);
        e.pszResponse = nullptr;
    }
    // length + 1 would wrap to 0 here.
    if (length == SIZE_MAX) return nullptr;
    e.pszResponse = static_cast<char*>(MyAlloc(length + 1));
    return e.pszResponse;
}
