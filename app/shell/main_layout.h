// MainWindow's layout: outer size, the place of every control in the client
// area, and ChannelTable's columns.
#pragma once

#include <iterator>

#include "common/rect.h"

struct MainWindowLayout {
  static constexpr int kOuterWidth = 402;
  static constexpr int kOuterHeight = 314;
  static constexpr Rect kTable{0, 0, 304, 256};
  static constexpr Rect kRefreshButton{313, 8, 72, 32};
  static constexpr Rect kUseButton{313, 52, 72, 32};
  static constexpr Rect kUpdateButton{313, 96, 72, 32};
  static constexpr Rect kStatusLabel{4, 264, 328, 16};
};

struct ChannelColumn {
  const char* caption;  // GBK
  int width;
};
// Column 1 holds the channel address and is never shown.
inline constexpr ChannelColumn kChannelColumns[] = {
    {"归属地", 70}, {"地址", 0}, {"提供商", 100}, {"流量限制", 70}, {"测速", 50}};
inline constexpr int kChannelColumnCount = static_cast<int>(std::size(kChannelColumns));
