#include "app.hpp"

#include "download.hpp"
#include "error.hpp"
#include "http.hpp"
#include "listing.hpp"
#include "project_version.hpp"
#include "random.hpp"
#include "rfc3339.hpp"
#include "text.hpp"
#include "wallpaper_index.hpp"

// GCC 12 reports a false null dereference inside CLI11's inlined string helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {

namespace {

struct Cli {
    std::string path;
    std::string output;
    std::optional<std::string> resolution;
};

std::string program_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "vistrel";
    return std::filesystem::path(argv[0]).filename().string();
}

int command_line_error(const CLI::App& app, const std::string& message) {
    std::cerr << "error: " << message << "\n\n"
              << "Usage: " << app.get_name() << " [OPTIONS] PATH --output OUTPUT\n"
              << "\nFor more information, try '--help'.\n"
              << std::flush;
    return 2;
}

// One line of the help: the names and value of an argument or option, and
// its help text.
struct HelpLine {
    std::string label;
    std::string text;
};

// The help, laid out by vistrel itself: CLI11's own layout differs between its
// releases (2.6 pads between short and long names, wraps the texts at 80
// columns and drops "Usage:"), and the help is part of what users and the
// manual page rely on.
std::string help_text(const CLI::App& app, const std::vector<HelpLine>& positionals,
                      const std::vector<HelpLine>& options) {
    constexpr std::size_t label_column = 28;
    std::string out = app.get_description() + "\nUsage: " + app.get_name() + " [OPTIONS] PATH\n";
    const auto section = [&](const char* title, const std::vector<HelpLine>& lines) {
        out += "\n";
        out += title;
        out += ":\n";
        for (const HelpLine& line : lines) {
            out += "  " + line.label;
            out += line.label.size() < label_column ? std::string(label_column - line.label.size(), ' ') : " ";
            out += line.text + "\n";
        }
    };
    section("Positionals", positionals);
    section("Options", options);
    return out + "\n";
}

// Parses the command line, or returns the exit status when the run ends here.
std::expected<Cli, int> parse_command_line(int argc, char** argv, std::string_view host) {
    CLI::App app("Fetch and list wallpapers from " + std::string(host), program_name(argc, argv));
    Cli cli;
    std::string resolution;
    const std::string path_help =
        "Path segment on " + std::string(host) + " (e.g. \"editorial-selections/endless-roads\")";
    const std::string output_help = "Output directory for downloaded images and the index file";
    const std::string resolution_help =
        "Maximum resolution in WxH format (e.g. \"1920x1080\"). If omitted, the tool probes from the highest "
        "available downward";
    const std::string help_help = "Print this help message and exit";
    const std::string version_help = "Display program version information and exit";
    app.set_help_flag("-h,--help", help_help);
    app.add_option("PATH", cli.path, path_help)->required()->type_name("");
    app.add_option("-o,--output", cli.output, output_help)->required()->type_name("OUTPUT");
    CLI::Option* resolution_option =
        app.add_option("-r,--resolution", resolution, resolution_help)->type_name("RESOLUTION");
    app.set_version_flag("--version", "vistrel " + std::string(project_version), version_help);
    const std::string help = help_text(app, {{"PATH REQUIRED", path_help}},
                                       {{"-h,--help", help_help},
                                        {"-o,--output OUTPUT REQUIRED", output_help},
                                        {"-r,--resolution RESOLUTION", resolution_help},
                                        {"--version", version_help}});

    for (int i = 1; i < argc; ++i) {
        if (!is_utf8(argv[i]))
            return std::unexpected(command_line_error(app, "invalid UTF-8 in an argument"));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << help << std::flush;
        return std::unexpected(0);
    } catch (const CLI::CallForAllHelp&) {
        std::cout << help << std::flush;
        return std::unexpected(0);
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << '\n' << std::flush;
        return std::unexpected(0);
    } catch (const CLI::ParseError& error) {
        return std::unexpected(command_line_error(app, error.what()));
    }
    if (resolution_option->count() > 0) cli.resolution = resolution;
    return cli;
}

void print_line(std::ostream& stream, const std::string& line) {
    stream << line << '\n' << std::flush;
}

// Everything after the command line; an Error ends the run with status 1.
std::expected<std::string, Error> fetch(const Cli& cli, const Site& site) {
    std::optional<Resolution> cap;
    if (cli.resolution) {
        cap = parse_resolution(*cli.resolution);
        if (!cap) {
            return std::unexpected(Error{Error::Kind::Parse, "invalid resolution format '" + *cli.resolution +
                                                                 "'; expected WxH (e.g. 1920x1080)"});
        }
    }

    auto page = fetch_listing_page(site, cli.path);
    if (!page) return std::unexpected(std::move(page.error()));
    auto listed = parse_listing_page(*page);
    if (!listed) return std::unexpected(std::move(listed.error()));
    page->clear();
    page->shrink_to_fit();

    const std::filesystem::path output_dir(cli.output);
    WallpaperIndex index = load(output_dir / index_file_name, std::cerr);

    std::optional<Generator> generator = Generator::from_os();
    if (!generator) {
        std::cerr << "vistrel: cannot seed the random generator from the operating system: "
                  << os_error_text(errno) << std::endl;
        std::abort();
    }

    std::vector<const WallpaperEntry*> fresh;
    for (const WallpaperEntry& entry : *listed) {
        if (!index.contains(entry.id)) fresh.push_back(&entry);
    }
    if (!fresh.empty()) {
        const WallpaperEntry& chosen = *fresh[generator->pick(fresh.size())];
        print_line(std::cerr, "Selected: ID=" + std::to_string(chosen.id) + ", \"" + chosen.alt +
                                  "\" (not yet downloaded)");
        auto probed = probe_resolution(site, chosen.id, cap, std::cerr);
        if (!probed) return std::unexpected(std::move(probed.error()));
        print_line(std::cerr, "Resolution: " + probed->resolution + " \u2014 " + probed->url);
        auto filename = download_image(site, probed->url, output_dir, chosen.alt, chosen.id);
        if (!filename) return std::unexpected(std::move(filename.error()));
        print_line(std::cerr, "Downloaded: " + *filename);
        index.insert(IndexEntry{*filename, chosen.id, chosen.alt, probed->resolution, probed->url,
                                current_timestamp()});
        if (auto saved = index.save(std::cerr); !saved) return std::unexpected(std::move(saved.error()));
        return std::move(*filename);
    }

    std::vector<const IndexEntry*> recorded;
    for (const WallpaperEntry& entry : *listed) {
        if (const IndexEntry* found = index.find(entry.id)) recorded.push_back(found);
    }
    if (!recorded.empty()) {
        const IndexEntry& chosen = *recorded[generator->pick(recorded.size())];
        print_line(std::cerr, "All images downloaded; selected existing: " + chosen.filename);
        return chosen.filename;
    }
    return std::unexpected(
        Error{Error::Kind::AllDownloaded,
              "all " + std::to_string(listed->size()) + " images on the page have already been downloaded"});
}

}  // namespace

int run(int argc, char** argv, std::string_view site_base_url) {
    const Site site{std::string(site_base_url)};
    auto cli = parse_command_line(argc, argv, host_of(site.base_url));
    if (!cli) return cli.error();

    auto filename = fetch(*cli, site);
    if (!filename) {
        print_line(std::cerr, "Error: " + filename.error().display());
        return 1;
    }
    std::cout << *filename << '\n' << std::flush;
    if (!std::cout) {
        print_line(std::cerr,
                   "Error: " + Error{Error::Kind::Io, "cannot write to standard output"}.display());
        return 1;
    }
    return 0;
}

}  // namespace vistrel
