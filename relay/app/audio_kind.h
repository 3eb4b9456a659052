// Which audio a camera sends, told from its serial number.
//
// The serial number begins with the maker's model code; model families are
// tests over fixed prefixes (case-sensitive, each over its own length), some
// families including others. A G.711 camera is told first, so a model that
// is both a G.711 family and an AAC 16 kHz family sends G.711. Every other
// camera sends AAC at 8 kHz. The prefixes are listed in the README.
//
// Pure functions over a constant table: callable from any thread.
#pragma once

#include <string_view>
#include <vector>

enum class AudioKind { kG711, kAac16k, kAac8k };

enum class ModelFamily {
    kG711,
    kWren2,
    kFinch2,
    kFinchPro,
    kHeron,
    kVkm,
    kAac16k,
    kJrb,
    kQvb,
    kXjb,
    kFinch,
};

// One family: the prefixes of its own and the families it includes.
struct ModelFamilyEntry {
    ModelFamily family;
    const char* name;
    std::vector<std::string_view> prefixes;
    std::vector<ModelFamily> includes;
};

// The whole table, in the order in which its families are defined.
const std::vector<ModelFamilyEntry>& modelFamilies();

// True when `sn` begins with one of the family's prefixes or belongs to a
// family it includes. An empty serial number belongs to none.
bool isModel(ModelFamily family, std::string_view sn);

bool isG711Model(std::string_view sn);
bool isUsingAac16kModel(std::string_view sn);
AudioKind audioKindOf(std::string_view sn);

// "g711", "aac 16k" or "aac 8k", as the relay's start-up line names them.
const char* audioKindName(AudioKind kind);
