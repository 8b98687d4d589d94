/*
 * Gathers distinct names in place: counting the slot just written keeps it.
 */
#include "names.h"

#include <algorithm>

void name_candidates::keep(std::size_t size) {
    const native_view name(names_[count_], size);
    for (std::size_t i = 0; i < count_; ++i)
        if (view(i) == name)
            return;
    // A fourth distinct name stays uncounted in the scratch slot.
    if (count_ == most)
        return;
    names_[count_][size] = 0;
    sizes_[count_++] = size;
}

void name_candidates::add(native_view name) {
    // A longer name would overrun the slot.
    if (name.size() > longest_name)
        return;
    std::copy(name.begin(), name.end(), room().begin());
    keep(name.size());
}
