// parse_listing_page on a generated listing page of about 2 MB with 5,000 links,
// and on pages of nothing but unclosed <div>s, whose parse used to grow with the
// cube of their length (the nesting bound refuses them after 320 levels).
#include <benchmark/benchmark.h>

#include <string>

#include "listing.hpp"

namespace {

std::string generated_page() {
    std::string html =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Endless roads</title>"
        "<link rel=\"stylesheet\" href=\"/static/site.css\"></head><body><header><nav><a href=\"/\">Home</a>"
        "<a href=\"/editorial-selections\">Editorial selections</a></nav></header><main class=\"gallery\">";
    for (int id = 1; id <= 5000; ++id) {
        const std::string n = std::to_string(100000 + id);
        html += "<figure class=\"tile\"><a href=\"/wallpaper/endless-road-" + n + "/" + n +
                "\"><picture><source type=\"image/webp\" srcset=\"/static/thumbs/" + n +
                ".webp\"><img loading=\"lazy\" width=\"400\" height=\"225\" src=\"/static/thumbs/" + n +
                ".jpg\" alt=\"  Endless road " + n + " at dusk  \"></picture></a><figcaption>" + n +
                " views</figcaption></figure>\n";
    }
    while (html.size() < 2 * 1000 * 1000)
        html += "<p class=\"filler\">Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
    return html + "</main><footer>&copy; wallpapers</footer></body></html>";
}

void parse_listing(benchmark::State& state) {
    const std::string page = generated_page();
    std::size_t found = 0;
    for (auto _ : state) {
        auto entries = vistrel::parse_listing_page(page);
        found = entries ? entries->size() : 0;
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["entries"] = static_cast<double>(found);
}
BENCHMARK(parse_listing)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void parse_nested_divs(benchmark::State& state) {
    std::string page;
    for (std::int64_t i = 0; i < state.range(0); ++i) page += "<div>";
    bool refused = false;
    for (auto _ : state) {
        auto entries = vistrel::parse_listing_page(page);
        refused = !entries.has_value();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(parse_nested_divs)->Arg(20000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
