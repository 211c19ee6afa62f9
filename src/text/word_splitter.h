// split_words: splits text into index words: maximal runs of Unicode letters and digits (and
// private-use characters), lowercased, diacritics kept, no stemming and no stop words.
//
// The words are exactly those of the tokenizer that split every document of earlier text
// indexes (its table is word_characters.h), so the words of existing documents and of new
// queries always agree. That includes malformed UTF-8, read as that tokenizer reads it: a lead
// byte takes every continuation byte after it, a stray continuation byte stands for itself,
// and overlong forms, surrogates and U+FFFE/U+FFFF become U+FFFD, a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk {

// Fails (InvalidArgument) only for a text of 2 GiB or more, as the earlier tokenizer did.
Result<std::vector<std::string>> split_words(std::string_view text);

}  // namespace vesk
