// INI text in the Windows-1252 code page: sections of key/value texts.
//
// Lines split at LF, VT, FF and CR; each is trimmed of spaces, tabs and
// no-break spaces; empty lines and lines starting with ";" are dropped.
// "[name]" opens a section (name untrimmed); "key = value" sets a key and
// must hold exactly one "=". Names are case-sensitive. A bad line ends the
// parse: the sections stored before it stay, it and all later ones are lost.
// Not thread-safe: one thread at a time.
#ifndef QVSDK_INIFILE_H
#define QVSDK_INIFILE_H

#include <qvplatform/Error.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class INIFile {
public:
    using Section = std::map<std::string, std::string>;
    using Sections = std::map<std::string, Section>;

    // Error code of a bad line, in the platform's general domain.
    static constexpr int kParseErrorCode = 666;

    // An unreadable file gives an INIFile with no lines.
    static std::shared_ptr<INIFile> INIFileWithContentsOfFile(const std::string& path);
    static std::shared_ptr<INIFile> INIFileWithData(const std::string& bytes);

    // initWithData: decodes and splits; parsing waits for the first lookup.
    explicit INIFile(const std::string& bytes);

    // The section map, or nullptr with *error set (when given) at a bad line.
    const Sections* dictionaryWithError(qvp::Error* error);

    // The value text, or nothing when the section or key is absent.
    std::optional<std::string> privateProfileStringWithSection(const std::string& section, const std::string& key);
    // The value when non-empty, else defaultValue.
    std::string privateProfileStringWithSection(const std::string& section, const std::string& key,
                                                const std::string& defaultValue);

    // Stores one finished section; a section without a name is dropped.
    void addSection(const Section& keys, const std::string& name);

    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;  // UTF-8
    std::optional<Sections> dict_;
    std::optional<std::string> sectionName_;
    std::optional<Section> sectionDict_;
};

#endif
