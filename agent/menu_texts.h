// The menu's labels in the user's language.
//
// ./language.json maps locale codes to tables of labels, each keyed by one
// of "StartService", "StopService", "About", "Help", "Exit". The launcher
// stores the user's locale code in ./local; the menu uses the table under
// exactly that code (no trimming), and "en" otherwise. A language file that
// is missing or is not a JSON object of objects of strings gives the
// built-in table: "en" only, with the keys themselves as labels.
//
// loadLanguage() runs once at start on the main thread, before the menu is
// built; label() may then be called from any task. The working directory
// must be the resources folder.
#pragma once

#include <map>
#include <string>

namespace brevalt {

using LabelTable = std::map<std::string, std::string>;
using LanguageTable = std::map<std::string, LabelTable>;

class MenuTexts {
  public:
    // The built-in table: "en" with each key as its own label.
    static LanguageTable createDefaultLang();

    // Reads ./language.json and ./local, logging as it goes.
    void loadLanguage();

    // The label of `key` in the menu locale; "" when the locale's table or
    // the key is missing.
    std::string label(const std::string& key) const;

    const std::string& local() const { return local_; }
    const LanguageTable& language() const { return language_; }

  private:
    LanguageTable language_ = createDefaultLang();
    std::string local_ = "en";
};

// The agent's texts.
MenuTexts& menuTexts();

}  // namespace brevalt
