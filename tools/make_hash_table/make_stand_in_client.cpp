// make-stand-in-client <folder>
//
// Builds a synthetic client folder with the shape of the real one, so that the
// stand-in reference table (assets/initial_hashes.csv) can be made with
// make-hash-table exactly as the real one would be:
//
//   - 4,111 files at the top, from !CheckMinSpec.dll to zonein.eqg;
//   - 4,608 files below 17 top-level folders, 2,515 / 1,915 / 151 / 27 of them
//     one / two / three / four folder levels deep; ActorEffects comes first
//     (8starsp501.dds is its first file), maps holds 121 files from
//     abysmal.txt on, voice comes last and voice/default/wef_m_thanks.mp3 is
//     the last file of the walk;
//   - exactly two names with a blank; every name ASCII and unique also when
//     case is ignored; names with "_" and digits, so that the order by
//     uppercase form differs from a plain byte order;
//   - eqhost.txt, eqclient.ini and eqlsUIConfig.ini at the top, which the
//     table leaves out.
//
// Every file holds its own table key (folders joined by two backslashes)
// followed by a line feed, so its digest is known: eqgame.exe holds
// "eqgame.exe\n". The names come from a fixed-seed generator and the output
// is the same on every run and every machine.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "app/text.h"

namespace {

namespace fs = std::filesystem;

// splitmix64: tiny, fully specified, identical everywhere (the standard
// library's distributions are not).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // 0 .. bound-1
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

private:
    std::uint64_t state_;
};


std::string capitalised(std::string word) {
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') {
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    return word;
}

const std::vector<std::string> syllables = {
    "ak",  "al",  "an",  "ar", "ash", "ba",  "bel", "bor", "ca", "cor", "da",  "del", "dor", "el",
    "en",  "er",  "fa",  "fel", "gal", "gor", "ha",  "hel", "ka", "kel", "kor", "la",  "lor", "ma",
    "mor", "na",  "nor", "or",  "pa",  "qua", "ra",  "rel", "ro", "sa",  "sel", "sor", "ta",  "tel",
    "tor", "ul",  "un",  "va",  "vel", "vor", "wa",  "xi",  "ya", "ze",  "thu", "gri", "mi",  "os"};

std::string word(Random& random, std::size_t min_syllables, std::size_t max_syllables) {
    const std::size_t count = min_syllables + random.below(max_syllables - min_syllables + 1);
    std::string result;
    for (std::size_t i = 0; i < count; ++i) {
        result += random.pick(syllables);
    }
    return result;
}

std::string number(Random& random, std::size_t digits) {
    std::string result;
    for (std::size_t i = 0; i < digits; ++i) {
        result += static_cast<char>('0' + random.below(10));
    }
    return result;
}

// One folder of the stand-in client: how many files it holds (fixed names
// included), the names it must hold, and how further names are made. Names
// must compare (by uppercase form) strictly between `after` and `before`
// when those are given, so that the fixed first and last names stay first
// and last.
struct FolderPlan {
    std::string path;  // folders joined by "/"; "" is the top of the client
    std::size_t files;
    std::vector<std::string> fixed;
    std::function<std::string(Random&)> make_name;
    std::optional<std::string> after;
    std::optional<std::string> before;
};

std::vector<FolderPlan> client_plan() {
    const std::vector<std::string> zone_suffixes = {
        ".eqg",    ".s3d",     "_chr.s3d", "_obj.s3d", ".emt",   ".zon",        "_EnvironmentEmitters.txt",
        "_assets.txt", "2.eqg", "_lit.s3d", ".mp3",    "_sounds.eff", "_sndbnk.eff", "_2_obj.s3d"};
    const std::vector<std::string> top_other = {".dll", ".txt", ".eff", ".wav", ".pak", ".ini", ".xmi"};
    const std::vector<std::string> ui_prefixes = {"EQUI_", "EQUI_", "EQUI_", "wnd_", "icon_", "A_"};
    const std::vector<std::string> voice_races = {"bar", "dwf", "elf", "gnm", "hum", "ogr", "tro", "wef", "hlf"};

    // Each piece is drawn in its own statement: the order in which the
    // operands of "+" are evaluated is unspecified, and the names must not
    // depend on the compiler.
    auto zone_file = [=](Random& random) {
        std::string name;
        if (random.below(6) == 0) {
            name = word(random, 1, 2);
            name += number(random, random.below(3));
            name += random.pick(top_other);
        } else {
            name = word(random, 2, 3);
            name += random.pick(zone_suffixes);
        }
        return name;
    };
    auto texture = [](const std::string& extension) {
        return [=](Random& random) {
            std::string name = word(random, 1, 3);
            name += number(random, 1 + random.below(3));
            return name + extension;
        };
    };
    auto sound = [](Random& random) {
        static const std::vector<std::string> kinds = {"", "_loop", "_hit", "_cast", "_step", "_idle"};
        std::string name = word(random, 1, 2);
        name += random.pick(kinds);
        name += number(random, random.below(3));
        return name + ".wav";
    };
    auto ui_file = [=](Random& random) {
        std::string name;
        if (random.below(3) == 0) {
            name = word(random, 1, 2);
            name += number(random, 2);
            return name + ".tga";
        }
        name = random.pick(ui_prefixes);
        name += capitalised(word(random, 1, 2));
        name += capitalised(word(random, 1, 2));
        return name + ".xml";
    };
    auto voice_file = [=](Random& random) {
        std::string name = random.pick(voice_races);
        name += random.below(2) == 0 ? "_m_" : "_f_";
        name += word(random, 1, 2);
        return name + ".mp3";
    };
    auto plain = [](const std::string& extension, std::size_t min_syllables, std::size_t max_syllables) {
        return [=](Random& random) { return word(random, min_syllables, max_syllables) + extension; };
    };

    // Rows per level: top 4,111; one folder 2,515; two 1,915; three 151; four 27.
    return {
        {"", 4111,
         {"!CheckMinSpec.dll", "eqgame.exe", "zonein.eqg", "arelisvillage.mp3", "arelis_assets.txt",
          "Release Notes.txt"},
         zone_file, "!CHECKMINSPEC.DLL", "ZONEIN.EQG"},
        {"ActorEffects", 240, {"8starsp501.dds"}, texture(".dds"), "8STARSP501.DDS", std::nullopt},
        {"AudioTriggers", 85, {}, plain(".trg", 2, 3), std::nullopt, std::nullopt},
        {"EnvEmitterEffects", 64, {}, plain(".emt", 2, 3), std::nullopt, std::nullopt},
        {"Environment", 72, {}, texture(".dds"), std::nullopt, std::nullopt},
        {"fonts", 18, {}, plain(".ttf", 1, 2), std::nullopt, std::nullopt},
        {"help", 25, {"Getting Started.html"}, plain(".html", 1, 3), std::nullopt, std::nullopt},
        {"LaunchPad", 12, {}, plain(".png", 1, 2), std::nullopt, std::nullopt},
        {"maps", 121, {"abysmal.txt"}, [](Random& random) {
             static const std::vector<std::string> layers = {"", "", "_1", "_2", "_3"};
             std::string name = word(random, 2, 3);
             name += random.pick(layers);
             return name + ".txt";
         },
         "ABYSMAL.TXT", std::nullopt},
        {"mp3", 58, {}, plain(".mp3", 2, 3), std::nullopt, std::nullopt},
        {"Resources", 90, {}, texture(".dds"), std::nullopt, std::nullopt},
        {"Resources/SlideShow", 120, {}, texture(".jpg"), std::nullopt, std::nullopt},
        {"Resources/Sky", 45, {}, texture(".dds"), std::nullopt, std::nullopt},
        {"Resources/Sky/Textures", 64, {}, texture(".dds"), std::nullopt, std::nullopt},
        {"Resources/Sky/Textures/Night", 27, {}, texture(".dds"), std::nullopt, std::nullopt},
        {"sounds", 1010, {}, sound, std::nullopt, std::nullopt},
        {"SpellEffects", 560, {}, [](Random& random) {
             static const std::vector<std::string> extensions = {".dds", ".dds", ".eff", ".spk"};
             std::string name = word(random, 1, 2);
             name += "_";
             name += number(random, 2);
             return name + random.pick(extensions);
         },
         std::nullopt, std::nullopt},
        {"storyline", 40, {}, plain(".txt", 2, 3), std::nullopt, std::nullopt},
        {"Textures", 70, {}, texture(".dds"), std::nullopt, std::nullopt},
        {"uifiles", 30, {}, plain(".ini", 1, 2), std::nullopt, std::nullopt},
        {"uifiles/classic", 250, {}, ui_file, std::nullopt, std::nullopt},
        {"uifiles/classic/atlas", 87, {}, texture(".tga"), std::nullopt, std::nullopt},
        {"uifiles/default", 700, {}, ui_file, std::nullopt, std::nullopt},
        {"UserInterface", 12, {}, plain(".xml", 1, 2), std::nullopt, std::nullopt},
        {"voice", 8, {}, plain(".txt", 1, 2), std::nullopt, std::nullopt},
        {"voice/babble", 200, {}, voice_file, std::nullopt, std::nullopt},
        {"voice/default", 600, {"wef_m_thanks.mp3"}, voice_file, std::nullopt, "WEF_M_THANKS.MP3"},
    };
}

// The table key of a file: its folders joined by two backslashes.
std::string table_key(const std::string& folder, const std::string& name) {
    std::string key;
    for (const char c : folder) {
        key += c == '/' ? std::string("\\\\") : std::string(1, c);
    }
    if (!key.empty()) {
        key += "\\\\";
    }
    return key + name;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + dorazo::from_fs_path(path));
    }
}

void build_client(const fs::path& root) {
    Random random(0x446f72617a6fULL);
    for (const FolderPlan& plan : client_plan()) {
        // Uppercase forms: unique also when case is ignored. The per-player
        // files written below are never drawn as table names.
        std::set<std::string> taken = {"EQHOST.TXT", "EQCLIENT.INI", "EQLSUICONFIG.INI"};
        std::vector<std::string> names;
        for (const std::string& name : plan.fixed) {
            taken.insert(dorazo::ascii_upper(name));
            names.push_back(name);
        }
        std::size_t attempts = 0;
        while (names.size() < plan.files) {
            if (++attempts > plan.files * 1000) {
                throw std::runtime_error("cannot find enough names for folder '" + plan.path + "'");
            }
            const std::string name = plan.make_name(random);
            const std::string key = dorazo::ascii_upper(name);
            if ((plan.after && key <= *plan.after) || (plan.before && key >= *plan.before) || taken.count(key) != 0) {
                continue;
            }
            taken.insert(key);
            names.push_back(name);
        }
        const fs::path folder = root / dorazo::to_fs_path(plan.path);
        fs::create_directories(folder);
        for (const std::string& name : names) {
            write_file(folder / dorazo::to_fs_path(name), table_key(plan.path, name) + "\n");
        }
    }
    // Per-player files of a real client, which the table leaves out.
    write_file(root / "eqhost.txt", "[LoginServer]\nHost=127.0.0.1:5999\n");
    write_file(root / "eqclient.ini", "[Defaults]\nSound=TRUE\n");
    write_file(root / "eqlsUIConfig.ini", "[Main]\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-stand-in-client <new folder>\n");
        return 2;
    }
    try {
        const fs::path root = dorazo::to_fs_path(argv[1]);
        if (fs::exists(root) && !fs::is_empty(root)) {
            throw std::runtime_error("the folder exists and is not empty: " + std::string(argv[1]));
        }
        build_client(root);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-stand-in-client: %s\n", error.what());
        return 1;
    }
}
