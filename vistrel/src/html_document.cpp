#include "html_document.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace vistrel {

// gumbo has no limit on the depth of its stack of open elements and no way to stop
// a parse half-way. Its memory, though, comes from the allocator in its options.
// This arena is that allocator: it keeps every block on a list (so the document is
// freed without gumbo's recursive walk, and everything is freed after an abort),
// counts the memory held, watches the stack's array grow, and ends the parse with
// a long jump out of the allocator once either outgrows its limit. gumbo's frames
// hold nothing but memory from this arena, so leaving them that way loses nothing.
class GumboArena {
public:
    GumboArena(std::size_t max_depth, std::size_t max_memory)
        : max_depth_(max_depth), max_memory_(max_memory) {
        list_.prev = &list_;
        list_.next = &list_;
    }
    GumboArena(const GumboArena&) = delete;
    GumboArena& operator=(const GumboArena&) = delete;
    ~GumboArena() {
        while (list_.next != &list_) release(list_.next);
    }

    [[nodiscard]] GumboOptions options() {
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &GumboArena::allocate;
        options.deallocator = &GumboArena::deallocate;
        options.userdata = this;
        // Recording errors costs a copy of the whole stack of open elements per
        // error, which is how a page of 150 KB took gigabytes; nothing reads them.
        options.max_errors = 0;
        return options;
    }

    [[nodiscard]] std::optional<HtmlRefusal> run(const GumboOptions& options, std::string_view html,
                                                 GumboOutput*& output) {
        // Nothing with a destructor lives in this frame, so the long jump back
        // into it skips only gumbo's C frames.
        if (setjmp(abort_) != 0) return refusal_;
        output = gumbo_parse_with_options(&options, html.data(), html.size());
        return std::nullopt;
    }

private:
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
    };

    static void* allocate(void* userdata, std::size_t size) {
        auto* self = static_cast<GumboArena*>(userdata);
        void* raw = std::malloc(sizeof(Block) + size);
        // gumbo does not check its allocations; an abort is the only safe answer.
        if (raw == nullptr) self->abort(HtmlRefusal::OutOfMemory);
        auto* block = static_cast<Block*>(raw);
        block->prev = self->list_.prev;
        block->next = &self->list_;
        self->list_.prev->next = block;
        self->list_.prev = block;
        self->held_ += malloc_usable_size(raw);
        if (self->held_ > self->max_memory_) self->abort(HtmlRefusal::TooLarge);
        void* payload = block + 1;
        self->note_allocation(payload, size);
        return payload;
    }

    static void deallocate(void* userdata, void* payload) {
        if (payload == nullptr) return;
        auto* self = static_cast<GumboArena*>(userdata);
        const bool was_stack = payload == self->stack_;
        if (was_stack) self->follow_stack(payload);
        // A freed block is no successor of anything, nor the start of the stack.
        for (Recent& recent : self->recent_) {
            if (recent.payload == payload) recent = {};
        }
        Block* block = static_cast<Block*>(payload) - 1;
        self->held_ -= malloc_usable_size(block);
        release(block);
        if (was_stack && self->stack_capacity_ > self->max_depth_) self->abort(HtmlRefusal::TooDeep);
    }

    static void release(Block* block) {
        block->prev->next = block->next;
        block->next->prev = block->prev;
        std::free(block);
    }

    [[noreturn]] void abort(HtmlRefusal refusal) {
        refusal_ = refusal;
        std::longjmp(abort_, 1);
    }

    // gumbo sets up its parser state with three vectors in a row: the stack of
    // open elements (10 pointers), the active formatting elements (5) and the
    // template modes (5). The first 80-byte block followed by two of 40 bytes is
    // therefore the stack's array.
    void note_allocation(void* payload, std::size_t size) {
        if (stack_ == nullptr && !stack_seen_ && size == 5 * sizeof(void*) && recent_[0].payload != nullptr &&
            recent_[1].payload != nullptr && recent_[1].size == 5 * sizeof(void*) &&
            recent_[0].size == 10 * sizeof(void*)) {
            stack_ = recent_[0].payload;
            stack_capacity_ = 10;
            stack_seen_ = true;
        }
        recent_[0] = recent_[1];
        recent_[1] = {payload, size};
    }

    // A vector grows by allocating twice its size, copying and freeing the old
    // array, so when the stack's array is freed the block allocated just before
    // holds the same pointers and is its successor. A free without such a
    // successor is the stack's end.
    void follow_stack(const void* old) {
        const std::size_t old_size = stack_capacity_ * sizeof(void*);
        const Recent& last = recent_[1];
        if (last.payload != nullptr && last.size == 2 * old_size &&
            std::memcmp(last.payload, old, old_size) == 0) {
            stack_ = last.payload;
            stack_capacity_ *= 2;
        } else {
            stack_ = nullptr;
        }
    }

    struct Recent {
        void* payload = nullptr;
        std::size_t size = 0;
    };

    Block list_{};
    std::size_t max_depth_;
    std::size_t max_memory_;
    std::size_t held_ = 0;
    std::array<Recent, 2> recent_{};
    void* stack_ = nullptr;
    std::size_t stack_capacity_ = 0;
    bool stack_seen_ = false;
    HtmlRefusal refusal_ = HtmlRefusal::TooDeep;
    std::jmp_buf abort_{};
};

HtmlDocument::HtmlDocument(std::unique_ptr<GumboArena> arena, GumboOutput* output)
    : arena_(std::move(arena)), output_(output) {}
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

std::expected<HtmlDocument, HtmlRefusal> HtmlDocument::parse(std::string_view html,
                                                             const HtmlLimits& limits) {
    std::uint64_t budget = 0;
    if (__builtin_mul_overflow(std::uint64_t{html.size()}, limits.attribute_work_per_byte, &budget) ||
        __builtin_add_overflow(budget, limits.attribute_work_allowance, &budget)) {
        budget = std::numeric_limits<std::uint64_t>::max();
    }
    if (attribute_work(html, budget) > budget) return std::unexpected(HtmlRefusal::TooManyAttributes);
    auto arena = std::make_unique<GumboArena>(limits.max_depth, limits.max_memory);
    const GumboOptions options = arena->options();
    GumboOutput* output = nullptr;
    if (const auto refusal = arena->run(options, html, output)) return std::unexpected(*refusal);
    return HtmlDocument(std::move(arena), output);
}

namespace {

// The states of the HTML tokenizer inside a tag, and two for "<" and "</".
enum TagState : std::uint8_t {
    TagOpen,
    EndTagOpen,
    TagName,
    BeforeAttributeName,
    AttributeName,
    AfterAttributeName,
    BeforeAttributeValue,
    DoubleQuotedValue,
    SingleQuotedValue,
    UnquotedValue,
    AfterQuotedValue,
    SelfClosing,
    TagStateCount
};

enum class Step : std::uint8_t { Stay, Move, NewAttribute, End, Drop };

struct Transition {
    Step step;
    TagState next;
};

constexpr bool is_tag_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool is_ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One byte in one state, as the HTML tokenizer reads a tag.
constexpr Transition transition(TagState state, unsigned char c) {
    const bool space = is_tag_space(c);
    switch (state) {
        case TagOpen:
            if (is_ascii_letter(c)) return {Step::Move, TagName};
            if (c == '/') return {Step::Move, EndTagOpen};
            return {Step::Drop, state};
        case EndTagOpen:
            return is_ascii_letter(c) ? Transition{Step::Move, TagName} : Transition{Step::Drop, state};
        case TagName:
            if (space) return {Step::Move, BeforeAttributeName};
            if (c == '/') return {Step::Move, SelfClosing};
            if (c == '>') return {Step::End, state};
            return {Step::Stay, state};
        case BeforeAttributeName:
        case SelfClosing:
        case AfterQuotedValue:
            if (space) return {Step::Move, BeforeAttributeName};
            if (c == '/') return {Step::Move, SelfClosing};
            if (c == '>') return {Step::End, state};
            return {Step::NewAttribute, AttributeName};
        case AttributeName:
            if (space) return {Step::Move, AfterAttributeName};
            if (c == '/') return {Step::Move, SelfClosing};
            if (c == '=') return {Step::Move, BeforeAttributeValue};
            if (c == '>') return {Step::End, state};
            return {Step::Stay, state};
        case AfterAttributeName:
            if (space) return {Step::Stay, state};
            if (c == '/') return {Step::Move, SelfClosing};
            if (c == '=') return {Step::Move, BeforeAttributeValue};
            if (c == '>') return {Step::End, state};
            return {Step::NewAttribute, AttributeName};
        case BeforeAttributeValue:
            if (space) return {Step::Stay, state};
            if (c == '"') return {Step::Move, DoubleQuotedValue};
            if (c == '\'') return {Step::Move, SingleQuotedValue};
            if (c == '>') return {Step::End, state};
            return {Step::Move, UnquotedValue};
        case DoubleQuotedValue:
            return c == '"' ? Transition{Step::Move, AfterQuotedValue} : Transition{Step::Stay, state};
        case SingleQuotedValue:
            return c == '\'' ? Transition{Step::Move, AfterQuotedValue} : Transition{Step::Stay, state};
        case UnquotedValue:
            if (space) return {Step::Move, BeforeAttributeName};
            if (c == '>') return {Step::End, state};
            return {Step::Stay, state};
        case TagStateCount:
            break;
    }
    return {Step::Drop, state};
}

// transition() for every state and byte, looked up instead of computed in the scan.
constexpr auto transition_table = [] {
    std::array<std::array<Transition, 256>, TagStateCount> table{};
    for (std::size_t state = 0; state < TagStateCount; ++state) {
        for (std::size_t c = 0; c < 256; ++c)
            table[state][c] = transition(static_cast<TagState>(state), static_cast<unsigned char>(c));
    }
    return table;
}();

}  // namespace

// Runs the tag reader from every possible start at once. Starts that are in the
// same state behave alike from then on, so each state keeps only the largest
// count among them: at most a dozen counters per byte, whatever the input, and
// none at all between tags. A tag ending at a byte costs the square of the
// largest count ending there.
std::uint64_t attribute_work(std::string_view html, std::uint64_t stop_above) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    // Two sets of counters, this byte's and the next one's; a counter is valid
    // only while its state's bit is set.
    std::array<std::array<std::uint64_t, TagStateCount>, 2> sets{};
    std::array<std::uint64_t, TagStateCount>* counts = &sets[0];
    std::array<std::uint64_t, TagStateCount>* next = &sets[1];
    unsigned int active = 0;  // one bit per state that holds a start
    std::uint64_t work = 0;
    const auto add = [&](std::uint64_t count) {
        // A count is at most the text's length, so its square cannot overflow.
        const std::uint64_t square = count * count;
        work = square > saturated - work ? saturated : work + square;
        return work > stop_above;
    };
    const char* const end = html.data() + html.size();
    for (const char* at = html.data(); at != end; ++at) {
        if (active == 0) {
            // Outside every tag only the next "<" matters.
            at = static_cast<const char*>(std::memchr(at, '<', static_cast<std::size_t>(end - at)));
            if (at == nullptr) break;
        }
        const auto c = static_cast<unsigned char>(*at);
        unsigned int next_active = 0;
        std::uint64_t ended = 0;
        for (unsigned int rest = active; rest != 0; rest &= rest - 1) {
            const auto state = static_cast<std::size_t>(std::countr_zero(rest));
            std::uint64_t count = (*counts)[state];
            const Transition t = transition_table[state][c];
            if (t.step == Step::End) ended = std::max(ended, count);
            if (t.step == Step::End || t.step == Step::Drop) continue;
            if (t.step == Step::NewAttribute) ++count;
            const unsigned int bit = 1U << t.next;
            if ((next_active & bit) == 0 || count > (*next)[t.next]) (*next)[t.next] = count;
            next_active |= bit;
        }
        if (ended > 0 && add(ended)) return work;
        // Every "<" may open a tag, even one inside what another start reads as a tag.
        if (c == '<') {
            (*next)[TagOpen] = 0;
            next_active |= 1U << TagOpen;
        }
        std::swap(counts, next);
        active = next_active;
    }
    // gumbo compares the attributes of a tag that the text cuts off too.
    std::uint64_t open = 0;
    for (unsigned int rest = active; rest != 0; rest &= rest - 1)
        open = std::max(open, (*counts)[static_cast<std::size_t>(std::countr_zero(rest))]);
    (void)add(open);
    return work;
}

}  // namespace vistrel
