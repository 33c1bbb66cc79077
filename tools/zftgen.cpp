// Writes sample model files and checks model files.
//   zftgen minimal|described|all-fields|relocatable|echo|echo-u8|variants|cpu-offload|cpu-alias|cpu-index-refusal|cpu-nn --format <word> [--target <code>] --out FILE
//   zftgen multicore --format <word> [--variant multi|start-value|kind1|kind5|imem-init|quendal-rb] --out FILE
//   zftgen resident --format <word> [--target <code>] [--hwc H,W,C] [--float-input] --out FILE
//   zftgen kvcache --format <word> [--cache-bytes N] --out FILE
//   zftgen gc --format <word> [--clusters 1|2] [--slot-offset] --out FILE
//   zftgen check FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "tool_arguments.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"
#include "zft/zft.h"

namespace {

// Printed whole for -h or --help, and after the line of every refusal.
constexpr const char* kUsage =
    "usage: zftgen minimal|described|all-fields|relocatable|echo|echo-u8|variants|cpu-offload|cpu-alias|\n"
    "              cpu-index-refusal|cpu-nn --format <word> [--target <code>] --out FILE\n"
    "       zftgen multicore --format <word> [--variant <name>] --out FILE\n"
    "         (variants: multi, start-value, kind1, kind5, imem-init, quendal-rb)\n"
    "       zftgen resident --format <word> [--target <code>] [--hwc H,W,C] [--float-input] --out FILE\n"
    "         (one activation area: the tools create it with --core-mode single; H x W x C at most 2^30)\n"
    "       zftgen kvcache --format <word> [--cache-bytes N] --out FILE\n"
    "       zftgen gc --format <word> [--clusters 1|2] [--slot-offset] --out FILE\n"
    "       zftgen check FILE\n"
    "Writes a sample model file of the named preset to FILE, or loads and validates a model file and\n"
    "prints \"format <word>, <n> bundle(s)\".\n"
    "  --format <word>    the file's format word: 0x60000, 0x70000 or 0x70001; relocatable, resident\n"
    "                     and multicore 0x70000 or 0x70001, gc 0x70001 only, all-fields any version\n"
    "  --target <code>    the device the file is compiled for (default 3):\n"
    "                       2     quendal-ra (also opened as quendal-ra-usb)\n"
    "                       3     orvix-rb (the emulated PCIe card)\n"
    "                       4     quendal-rb\n"
    "                       7     quendal-rb-usb\n"
    "                       0     quendal-ra's older code, 5 quendal-rc, 6 orvix-rc: models are\n"
    "                             created from such files, but no device launches them\n"
    "                     any other code is refused when a model is created from the file\n"
    "  --out FILE         the file to write\n"
    "  -h, --help         print this text\n"
    "Environment: none.\n";

// The flags followed by a value, of one preset or another.
const std::set<std::string> kValueOptions = {"--format",      "--target",   "--variant", "--hwc",
                                             "--cache-bytes", "--clusters", "--out"};

// A command line zftgen refuses: the line saying what is wrong, then the usage.
int refuse(const std::string& what) { return vantorel::tools::refuseCommandLine(kUsage, what); }

// Takes decimal, 0x hexadecimal or 0-led octal, as strtoul's base 0 does. The whole text must be a
// number, so "12abc" or an empty string is refused, as is a value above 32 bits.
bool parseWord(const char* text, uint32_t& value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || parsed > 0xffffffffUL) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

// Loads the file, then validates it; either failing prints one line and exits 1. A good file
// prints its format word in hexadecimal and its bundle count.
int check(const std::string& path) {
  vantorel::zft::ZFT zft;
  if (!zft.load(path, true)) {
    std::fprintf(stderr, "zftgen: %s does not load\n", path.c_str());
    return 1;
  }
  if (!vantorel::zft::validate(zft)) {
    std::fprintf(stderr, "zftgen: %s does not validate\n", path.c_str());
    return 1;
  }
  std::printf("format 0x%x, %zu bundle(s)\n", zft.getFormatVersion(), zft.getBundles().size());
  return 0;
}

// The multicore preset's variant of that name; false for an unknown name.
bool multicoreVariant(const std::string& name, vantorel::zft::writer::MulticoreOptions& options) {
  // Each name sets one field of the same options, so repeated --variant flags combine: --variant
  // multi --variant kind5 sets both.
  if (name == "multi") {
    options.multi = true;
  } else if (name == "start-value") {
    options.startValue = true;
  } else if (name == "kind1") {
    options.bundleKind = 1;
  } else if (name == "kind5") {
    options.bundleKind = 5;
  } else if (name == "imem-init") {
    options.imemInit = true;
  } else if (name == "quendal-rb") {
    options.quendalRb = true;
  } else {
    return false;
  }
  return true;
}

// The most elements --hwc takes: the input and output of that many, float32
// both, fit the emulated card's memory with room to spare.
constexpr uint64_t kMaxResidentElements = uint64_t{1} << 30;

// "H,W,C", each at least 1.
bool parseExtents(const std::string& text, vantorel::zft::writer::ResidentOptions& options) {
  uint32_t values[3] = {};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = text.find(',', start);
    // The first two parts must end at a comma and the third must not: "2,3" fails at the third
    // part for want of a comma, and "2,3,4,5" fails there for having one.
    if ((i < 2) != (comma != std::string::npos)) return false;
    const std::string part = text.substr(start, i < 2 ? comma - start : std::string::npos);
    // Each part is parsed as parseWord does, so "0x10" counts as 16; zero is refused.
    if (!parseWord(part.c_str(), values[i]) || values[i] == 0) return false;
    start = comma + 1;
  }
  options.height = values[0];
  options.width = values[1];
  options.channel = values[2];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the preset name is read.
  if (vantorel::tools::asksForHelp(argc, argv)) return vantorel::tools::printUsage(kUsage, true);
  if (argc < 2) return refuse("missing a preset name or check");
  const std::string command = argv[1];
  if (command == "check") {
    if (argc < 3) return refuse("missing FILE");
    // check takes exactly one FILE; a further argument is refused by name.
    return argc == 3 ? check(argv[2]) : refuse(std::string("unexpected argument ") + argv[3]);
  }
  // Only these names go on. The model chain below relies on this, giving the one name it does not
  // match to allFieldsModel.
  if (command != "minimal" && command != "described" && command != "all-fields" && command != "relocatable" &&
      command != "echo" && command != "echo-u8" && command != "variants" && command != "multicore" &&
      command != "resident" && command != "kvcache" &&
      command != "cpu-offload" && command != "cpu-alias" && command != "cpu-index-refusal" && command != "gc" &&
      command != "cpu-nn") {
    // A leading dash reads as a misplaced flag, so "zftgen --out x" says unknown flag rather than
    // unknown preset.
    return refuse((command[0] == '-' ? "unknown flag " : "unknown preset ") + command);
  }
  // Every preset's options start at their defaults; only the flags accepted for the named preset
  // change them.
  vantorel::zft::writer::MulticoreOptions multicore;
  vantorel::zft::writer::ResidentOptions resident;
  vantorel::zft::writer::KvCacheOptions kvcache;
  vantorel::zft::writer::GcOptions gc;

  uint32_t format = 0;
  // Target 3 unless --target gives another; the multicore, kvcache and gc builders are not passed
  // it.
  uint32_t target = 3;
  bool have_format = false;
  std::string out;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    // The two flags without a value are matched only with their own preset. With any other preset
    // they reach the checks below and are refused as unknown flags, since kValueOptions does not
    // hold them.
    if (option == "--float-input" && command == "resident") {
      resident.floatInput = true;
      continue;
    }
    if (option == "--slot-offset" && command == "gc") {
      gc.slotOffset = true;
      continue;
    }
    // A word without a leading dash, or a lone "-", is a stray argument.
    if (option.size() < 2 || option[0] != '-') return refuse("unexpected argument " + option);
    if (kValueOptions.count(option) == 0) return refuse("unknown flag " + option);
    // Every flag left takes the next argument as its value, even one starting with a dash: "--out
    // --format" writes to a file named --format.
    if (i + 1 >= argc) return refuse("no value after " + option);
    const char* value = argv[++i];
    // A repeated flag is parsed again and its last value kept.
    const std::string refused = option + " does not take " + value;
    if (option == "--format") {
      if (!parseWord(value, format)) return refuse(refused);
      have_format = true;
    } else if (option == "--target") {
      if (!parseWord(value, target)) return refuse(refused);
    } else if (option == "--variant" && command == "multicore") {
      if (!multicoreVariant(value, multicore)) return refuse(refused);
    } else if (option == "--hwc" && command == "resident") {
      if (!parseExtents(value, resident)) return refuse(refused + ": H,W,C, each at least 1");
      // H x W fits 64 bits; it times C does once H x W is within the bound.
      const uint64_t plane = uint64_t{resident.height} * resident.width;
      // With --hwc 32768,32768,1 the plane is exactly 2^30 and passes; 32768,32768,2 makes 2^31
      // and is refused.
      if (plane > kMaxResidentElements || plane * resident.channel > kMaxResidentElements) {
        return refuse(refused + ": H x W x C at most 2^30 elements");
      }
    } else if (option == "--cache-bytes" && command == "kvcache") {
      char* end = nullptr;
      // Base 0 as in parseWord, but with 64 bits; without this flag the KvCacheOptions default
      // stays.
      kvcache.mainCacheBytes = std::strtoull(value, &end, 0);
      if (end == value || *end != '\0') return refuse(refused);
    } else if (option == "--clusters" && command == "gc") {
      if (!parseWord(value, gc.clusters)) return refuse(refused);
    } else if (option == "--out") {
      out = value;
    } else {
      // A known flag of another preset, such as --hwc with minimal, lands here.
      return refuse(option + " is not an option of " + command);
    }
  }
  // Checked after the loop, so flags come in any order.
  if (!have_format) return refuse("missing --format");
  if (out.empty()) return refuse("missing --out FILE");

  namespace writer = vantorel::zft::writer;
  writer::FileImage image;
  try {
    // all-fields is the only name that reaches the last branch, since the name check above admits
    // no other.
    const writer::ModelSpec model = command == "minimal"       ? writer::minimalModel(format, target)
                                    : command == "described"   ? writer::describedModel(format, target)
                                    : command == "relocatable" ? writer::relocatableModel(format, target)
                                    : command == "echo"        ? writer::echoModel(format, target)
                                    : command == "echo-u8"     ? writer::echoUint8Model(format, target)
                                    : command == "variants"    ? writer::variantsModel(format, target)
                                    : command == "cpu-offload" ? writer::cpuOffloadModel(format, target)
                                    : command == "cpu-alias"   ? writer::cpuAliasModel(format, target)
                                    : command == "cpu-index-refusal" ? writer::cpuIndexRefusalModel(format, target)
                                    : command == "cpu-nn"      ? writer::cpuNnModel(format, target)
                                    : command == "multicore"   ? writer::multicoreModel(format, multicore)
                                    : command == "resident"    ? writer::residentModel(format, target, resident)
                                    : command == "kvcache"     ? writer::kvCacheModel(format, kvcache)
                                    : command == "gc"          ? writer::gcModel(format, gc)
                                                               : writer::allFieldsModel(format, target);
    // The builder and the writer both run before the output is opened, so a refused model leaves
    // FILE untouched.
    image = writer::ModelWriter().write(model);
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "zftgen: %s\n", error.what());
    return 2;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
  // A file that failed to open leaves the stream failed, so it is reported here with the same line
  // as a failed write.
  if (!file.flush()) {
    std::fprintf(stderr, "zftgen: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
