// The user defaults of the program (QSettings, organisation "Quendra",
// application "Movelyn": ~/.config/Quendra/Movelyn.conf). Main thread only.
#ifndef MOVELYN_USERDEFAULTS_H
#define MOVELYN_USERDEFAULTS_H

#include <optional>
#include <string>

class QVariant;

namespace movelyn {

class UserDefaults {
public:
    // A stored value as a boolean default: a boolean as it is, a number when
    // non-zero, a text "YES", "Y", "TRUE" or "T" in any letter case or a
    // non-zero number; anything else ("NO", "false", "0", junk) is false.
    static bool boolFromValue(const QVariant& value);
    static bool boolValue(const std::string& key);
    static std::optional<std::string> string(const std::string& key);
    static void setString(const std::string& key, const std::string& value);
    static void setBool(const std::string& key, bool value);
    static void remove(const std::string& key);
    // Writes the defaults out; false when they could not be written (a full
    // or read-only home), and then what was not written is dropped: the
    // defaults are read anew from the file.
    static bool synchronize();
};

}  // namespace movelyn

#endif
