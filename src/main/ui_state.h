// The process-wide theme and language bytes: every colour and every
// bilingual text is chosen from them where it is drawn.
//
// Written on the UI thread only; any thread may read them (workers pick the
// language of the texts they make).
#pragma once

#include <atomic>
#include <cstdint>

namespace nimbat {

// 1 = dark, anything else light.
inline std::atomic<uint8_t> UI_THEME{0};
// 1 = English, anything else Chinese.
inline std::atomic<uint8_t> UI_LANGUAGE{0};

inline bool ui_is_dark() { return UI_THEME.load(std::memory_order_relaxed) == 1; }
inline bool ui_is_english() { return UI_LANGUAGE.load(std::memory_order_relaxed) == 1; }

}  // namespace nimbat
