// Data retrieval: the bulk transfer of byte ranges of the armband's data file
// into the library's reply buffer.
#ifndef LIBCUI_RETRIEVE_H
#define LIBCUI_RETRIEVE_H

#include <cstdint>

namespace cui {

// The reply buffer holds the largest data file the armband reports.
constexpr std::uint32_t CUI_REPLYBUF_SIZE = 3145728;

// Fetches length bytes of the data file from offset into dest: one bulk
// request (sent again up to five times while nothing comes), then each
// missing packet asked for on its own, level - 1 deep. Returns the bytes
// received, or -1.
[[nodiscard]] int get_bytes(std::uint8_t* dest, std::uint32_t length, std::uint32_t offset, int level);

// State of the last retrieve (tests).
std::uint8_t* retrieve_buffer();
std::uint32_t retrieve_file_size();
std::uint32_t retrieved_bytes();
std::uint8_t transfer_id();

}  // namespace cui

#endif
