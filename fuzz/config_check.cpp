#include <fstream>
#include <string>

#include "checks.h"
#include "config/config.h"
#include "scratch_dir.h"

namespace tessaly::fuzz {

std::string checkConfigFile(std::string_view input) {
    const auto& dir = emptyScratchDir();
    {
        std::ofstream out(dir / "config.json", std::ios::binary);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
        if (!out) return "could not write config.json";
    }
    const Config loaded = LoadConfig(dir);

    // Whatever was loaded is saved and loaded back unchanged.
    if (auto r = SaveConfig(loaded, dir); !r) return "SaveConfig: " + r.error().Text();
    if (LoadConfig(dir) != loaded) return "the settings changed on saving and loading them again";

    // Settings that were accepted once stay accepted, and the same, at the
    // next start (ApplyConfig normalises, validates and saves).
    Config applied = loaded;
    Normalize(applied);
    if (!Validate(applied)) return {};
    if (auto r = SaveConfig(applied, dir); !r) return "SaveConfig: " + r.error().Text();
    Config next = LoadConfig(dir);
    if (next != applied) return "accepted settings changed on saving and loading them again";
    Normalize(next);
    if (next != applied) return "accepted settings changed on normalising them again";
    if (auto r = Validate(next); !r) return "accepted settings no longer validate: " + r.error().Text();
    if (EncodeConfig(next) != EncodeConfig(applied)) return "equal settings encode differently";
    return {};
}

}  // namespace tessaly::fuzz
