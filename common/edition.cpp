/*
 * Picks one set of edition constants when compiled, by BREVALT_EDITION_TAMERO, and hands out a
 * reference to it that stays valid for the whole run; only Tamero sets localeSite.
 */
#include "common/edition.h"

namespace brevalt {

const Edition& edition() {
#if BREVALT_EDITION_TAMERO
    static constexpr Edition kEdition{
        "Tamero", "./TameroAgent", "/Applications/Tamero.app/Contents/Resources",
        "/Applications/Tamero.app/Contents/MacOS/Tamero", "https://www.tamero.com"};
#else
    static constexpr Edition kEdition{"Brevalt", "./BrevaltAgent",
                                      "/Applications/Brevalt.app/Contents/Resources",
                                      "/Applications/Brevalt.app/Contents/MacOS/Brevalt", nullptr};
#endif
    return kEdition;
}

}  // namespace brevalt
