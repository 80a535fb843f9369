/*
 * Turns INI bytes into a map of sections and answers lookups from it. The constructor cuts the
 * bytes into trimmed, decoded lines; dictionaryWithError walks them, building the current section
 * in sectionName_ and sectionDict_ and moving it to dict_ when the next header or the end of the
 * text closes it. A lookup starts the parse itself when dict_ is not there yet.
 */
#include "INIFile.h"

#include <qvplatform/LocalizedStrings.h>
#include <qvplatform/RegularFile.h>
#include <qvplatform/TextEncoding.h>

#include <cstdint>

namespace {

// blanks: space, tab and the no-break space (0xA0 in Windows-1252)
bool isBlankByte(unsigned char c) { return c == ' ' || c == '\t' || c == 0xA0; }

// Works on the half-open range b to e; for a text of blanks alone the two meet and the result is
// empty.
std::string trimBytes(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlankByte(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isBlankByte(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// the same on decoded UTF-8 text (no-break space is C2 A0)
std::string trimText(const std::string& s) {
    size_t b = 0, e = s.size();
    // The no-break space is matched as a pair of bytes, because A0 alone can end another
    // character: "à" is C3 A0 and must stay whole.
    for (;;) {
        if (b < e && (s[b] == ' ' || s[b] == '\t')) {
            ++b;
        } else if (b + 1 < e && static_cast<unsigned char>(s[b]) == 0xC2 &&
                   static_cast<unsigned char>(s[b + 1]) == 0xA0) {
            b += 2;
        } else {
            break;
        }
    }
    for (;;) {
        if (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) {
            --e;
        } else if (e >= b + 2 && static_cast<unsigned char>(s[e - 2]) == 0xC2 &&
                   static_cast<unsigned char>(s[e - 1]) == 0xA0) {
            e -= 2;
        } else {
            break;
        }
    }
    return s.substr(b, e - b);
}

// The message from the application's strings table (itself by default), the
// bad line in the place of its "%@". The line is text, never a format.
void setParseError(qvp::Error* error, const char* format, const std::string& line) {
    if (!error) return;
    std::string text = qvp::localizedString(format, format);
    // Only the first "%@" is replaced, so one inside the bad line itself stays as it is.
    auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, line);
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, text);
    *error = qvp::Error(qvp::kGeneralErrorDomain, INIFile::kParseErrorCode, std::move(info));
}

}  // namespace

std::shared_ptr<INIFile> INIFile::INIFileWithContentsOfFile(const std::string& path) {
    // one that is no regular file (a FIFO or a device in its place) reads
    // as no file, at once
    return std::make_shared<INIFile>(qvp::readRegularFile(path, SIZE_MAX).value_or(std::string()));
}

std::shared_ptr<INIFile> INIFile::INIFileWithData(const std::string& bytes) { return std::make_shared<INIFile>(bytes); }

INIFile::INIFile(const std::string& bytes) {
    // one character per byte, so splitting and trimming on the bytes is the
    // same as on the decoded text
    size_t start = 0;
    // Runs one step past the last byte so that the end of the text closes a line too: the 7 bytes
    // of "a=1", LF, "b=2" give pieces at i = 3 and i = 7.
    for (size_t i = 0; i <= bytes.size(); ++i) {
        // CR LF counts as two line ends; the empty piece between them is dropped below.
        if (i == bytes.size() || (bytes[i] >= 0x0A && bytes[i] <= 0x0D)) {
            std::string piece = trimBytes(bytes.substr(start, i - start));
            // No empty line is stored, which the parser relies on when it reads line[0] and
            // line.back().
            if (!piece.empty() && piece[0] != ';') lines_.push_back(qvp::decodeWindows1252(piece));
            start = i + 1;
        }
    }
}

void INIFile::addSection(const Section& keys, const std::string& name) {
    if (name.empty()) return;
    // The assignment replaces, so a repeated section name keeps only the keys of its last
    // occurrence.
    if (!dict_) dict_.emplace();
    (*dict_)[name] = keys;
}

// Each call parses afresh, and the result points into dict_, so the next call makes an earlier
// pointer invalid.
const INIFile::Sections* INIFile::dictionaryWithError(qvp::Error* error) {
    sectionName_.reset();
    dict_.reset();
    sectionDict_.reset();

    auto storeCurrent = [this] {
        // A header without keys is stored as an empty section. Keys before the first header have
        // no section name and are discarded when that header resets sectionDict_.
        if (sectionName_) addSection(sectionDict_ ? *sectionDict_ : Section{}, *sectionName_);
    };

    for (const std::string& line : lines_) {
        if (line[0] == '[') {
            // The size test keeps the subtraction below from going under zero; "[]" passes and
            // yields an empty name, which addSection drops.
            if (line.back() != ']' || line.size() < 2) {
                setParseError(error, "Section Header invalid: %@", line);
                return nullptr;
            }
            storeCurrent();
            sectionName_ = line.substr(1, line.size() - 2);
            sectionDict_.reset();
            continue;
        }
        std::vector<std::string> pieces;
        size_t from = 0;
        for (;;) {
            size_t eq = line.find('=', from);
            pieces.push_back(line.substr(from, eq == std::string::npos ? std::string::npos : eq - from));
            if (eq == std::string::npos) break;
            from = eq + 1;
        }
        // "a=" gives two pieces and an empty value, while "a" gives one and "a=b=c" three, both
        // refused. A value therefore cannot contain "=".
        if (pieces.size() != 2) {
            setParseError(error, "Bad entry: %@", line);
            return nullptr;
        }
        // The line's outer blanks are already gone; this removes those around the "=".
        std::string key = trimText(pieces[0]);
        std::string value = trimText(pieces[1]);
        if (key.empty()) {
            setParseError(error, "Key: %@", line);
            return nullptr;
        }
        if (!sectionDict_) sectionDict_.emplace();
        (*sectionDict_)[key] = value;
    }
    storeCurrent();
    // Text without any section gives an empty map, so nullptr means a bad line and nothing else.
    if (!dict_) dict_.emplace();
    return &*dict_;
}

std::optional<std::string> INIFile::privateProfileStringWithSection(const std::string& section,
                                                                    const std::string& key) {
    // The result is ignored because sections closed before a bad line are still in dict_. If there
    // were none, dict_ stays unset and the next lookup parses again.
    if (!dict_) (void)dictionaryWithError(nullptr);
    if (!dict_) return std::nullopt;
    auto s = dict_->find(section);
    if (s == dict_->end()) return std::nullopt;
    auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

std::string INIFile::privateProfileStringWithSection(const std::string& section, const std::string& key,
                                                     const std::string& defaultValue) {
    auto v = privateProfileStringWithSection(section, key);
    return v && !v->empty() ? *v : defaultValue;
}
