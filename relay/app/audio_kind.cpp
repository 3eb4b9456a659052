/*
 * Sorts a serial number into one of three audio kinds by walking a constant table of prefixes.
 * Both family tests go through isModel, which tries the family's own prefixes and then the
 * families it includes. audioKindOf asks the tests in a fixed order and falls back to AAC at 8
 * kHz.
 */
#include "relay/app/audio_kind.h"

#include <algorithm>

const std::vector<ModelFamilyEntry>& modelFamilies() {
    using F = ModelFamily;
    // Built on the first call, which C++ makes thread-safe for a local static; later calls share
    // the same table.
    static const std::vector<ModelFamilyEntry> table = {
        {F::kG711, "g711", {"GSA100", "GSA200", "GSB300", "GSC"},
         {F::kWren2, F::kFinch2, F::kFinchPro, F::kHeron, F::kVkm}},
        {F::kWren2, "wren2", {"JRBW21", "JRBW22", "JRBW23", "JRBW24", "JRBW25", "WRA", "WRB", "WRC"},
         {}},
        {F::kFinch2, "finch2", {"FNA", "FNB"}, {}},
        {F::kFinchPro, "finch pro", {"FPR100", "FPR200", "FPR300", "FPR400"}, {}},
        {F::kHeron, "heron", {"HRA", "HRB", "HN"}, {F::kFinch2, F::kFinchPro}},
        {F::kVkm, "vkm", {"VKM"}, {}},
        {F::kAac16k, "aac 16k", {}, {F::kJrb, F::kQvb, F::kFinch, F::kXjb}},
        {F::kJrb, "jrb", {"JRB"}, {}},
        {F::kQvb, "qvb", {"QVB"}, {}},
        {F::kXjb, "xjb", {"XJB"}, {}},
        {F::kFinch, "finch", {"FNC", "fnc"}, {}},
    };
    return table;
}

bool isModel(ModelFamily family, std::string_view sn) {
    if (sn.empty()) return false;
    const auto& table = modelFamilies();
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [family](const ModelFamilyEntry& e) { return e.family == family; });
    if (entry == table.end()) return false;
    for (const std::string_view prefix : entry->prefixes) {
        if (sn.starts_with(prefix)) return true;
    }
    // The recursion ends because the includes form no cycle: kG711 leads to kHeron, which leads to
    // kFinch2 and kFinchPro, and those include nothing. A family that included one of its
    // ancestors would recurse without end for a serial number that matches no prefix.
    for (const ModelFamily included : entry->includes) {
        if (isModel(included, sn)) return true;
    }
    return false;
}

bool isG711Model(std::string_view sn) {
    return isModel(ModelFamily::kG711, sn);
}

bool isUsingAac16kModel(std::string_view sn) {
    return isModel(ModelFamily::kAac16k, sn);
}

AudioKind audioKindOf(std::string_view sn) {
    // JRBW21000 passes both tests, here through kWren2 and below through kJrb, so the order
    // decides its kind.
    if (isG711Model(sn)) return AudioKind::kG711;
    if (isUsingAac16kModel(sn)) return AudioKind::kAac16k;
    return AudioKind::kAac8k;
}

const char* audioKindName(AudioKind kind) {
    switch (kind) {
        case AudioKind::kG711:
            return "g711";
        case AudioKind::kAac16k:
            return "aac 16k";
        case AudioKind::kAac8k:
            break;
    }
    return "aac 8k";
}
