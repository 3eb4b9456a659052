/*
 * Loads the menu's label tables and the chosen locale from the working directory and answers label
 * lookups from them. loadLanguage() parses into a separate table and takes it over only when the
 * whole file is valid; otherwise it installs the built-in one and leaves the locale alone. The
 * stored locale is adopted only if the loaded table has it. Nothing here locks, so loading must be
 * over before other tasks ask for labels.
 */
#include "agent/menu_texts.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/log.h"

namespace brevalt {
namespace {

constexpr const char* kLanguagePath = "./language.json";
constexpr const char* kLocalPath = "./local";
// Used only for the built-in table. A loaded file is not checked against these keys, so one it
// lacks shows up later as an empty label.
constexpr const char* kLabelKeys[] = {"StartService", "StopService", "About", "Help", "Exit"};

// A table in the text form the log has always shown: map[key:value ...],
// keys in order.
std::string tableText(const LabelTable& table) {
    // For example, Exit=Quit and Help=Help give "map[Exit:Quit Help:Help]", and an empty table
    // gives "map[]".
    std::string text = "map[";
    bool first = true;
    for (const auto& [key, value] : table) {
        if (!first) text += " ";
        first = false;
        text += key + ":" + value;
    }
    return text + "]";
}

std::string tableText(const LanguageTable& table) {
    std::string text = "map[";
    bool first = true;
    for (const auto& [locale, labels] : table) {
        if (!first) text += " ";
        first = false;
        text += locale + ":" + tableText(labels);
    }
    return text + "]";
}

// On failure the table may already hold part of the file: {"de":{"Exit":"Beenden"},"en":[]} leaves
// "de" filled. Callers must discard it then.
bool parseLanguage(const std::string& text, LanguageTable& table, std::string& error) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        error = "language.json is not valid JSON";
        return false;
    }
    if (!json.is_object()) {
        error = "language.json is not an object of label tables";
        return false;
    }
    for (const auto& [locale, labels] : json.items()) {
        if (!labels.is_object()) {
            error = "language.json: the member " + locale + " is not an object";
            return false;
        }
        // Creates the entry even for an empty object, so such a locale still counts as known.
        LabelTable& target = table[locale];
        for (const auto& [key, value] : labels.items()) {
            if (!value.is_string()) {
                error = "language.json: " + locale + "." + key + " is not a string";
                return false;
            }
            target[key] = value.get<std::string>();
        }
    }
    return true;
}

}  // namespace

LanguageTable MenuTexts::createDefaultLang() {
    LabelTable english;
    for (const char* key : kLabelKeys) english[key] = key;
    return {{"en", english}};
}

void MenuTexts::loadLanguage() {
    std::string text;
    if (const int err = readFileText(kLanguagePath, text); err != 0) {
        Errorf("open %s: %s", kLanguagePath, std::strerror(err));
        language_ = createDefaultLang();
        return;
    }
    LanguageTable parsed;
    std::string error;
    if (!parseLanguage(text, parsed, error)) {
        Error(error);
        language_ = createDefaultLang();
        return;
    }
    language_ = std::move(parsed);

    std::string content;
    if (const int err = readFileText(kLocalPath, content); err != 0) {
        Errorf("open %s: %s", kLocalPath, std::strerror(err));
        return;
    }
    const auto found = language_.find(content);
    Infof("local:%s,language:%+v", content.c_str(),
          tableText(found != language_.end() ? found->second : LabelTable{}).c_str());
    // An empty locale is not an error, and returning here keeps it from being looked up as a key.
    if (content.empty()) return;
    if (found != language_.end()) {
        // Logged before the assignment, so a change from "en" to "de" prints "local:en" with the
        // German labels. The tests expect this order.
        Infof("local:%s,language:%+v", local_.c_str(), tableText(found->second).c_str());
        local_ = content;
    } else {
        Infof("unmarshal ,language:%+v", tableText(language_).c_str());
        Errorf("unknow local:%s", content.c_str());
    }
}

std::string MenuTexts::label(const std::string& key) const {
    // The locale can be absent from the table: "en" stays selected when the file holds only "de"
    // and the stored locale is unknown.
    const auto table = language_.find(local_);
    if (table == language_.end()) return "";
    const auto found = table->second.find(key);
    return found != table->second.end() ? found->second : "";
}

MenuTexts& menuTexts() {
    static MenuTexts texts;
    return texts;
}

}  // namespace brevalt
