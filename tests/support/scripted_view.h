// A MainView for tests: rows in memory, a chosen selection, scripted answers to
// message boxes, and a record of every box and label text shown and of the
// buttons going off and on.
#pragma once

#include <deque>
#include <vector>

#include "app/shell/main_layout.h"
#include "app/shell/main_view.h"

struct ShownBox {
  Text text;
  int flags;
  Text caption;
};

class ScriptedView final : public MainView {
 public:
  std::vector<std::vector<Text>> rows;  // one cell per column each
  int selected = -1;
  std::deque<int> answers;  // results of the next message boxes; kBoxOk when none is left
  std::vector<ShownBox> boxes;
  std::vector<Text> labels;
  std::vector<bool> buttonChanges;  // every SetButtonsEnabled, in order
  int clearCount = 0;
  int showCount = 0;

  void Show() override { ++showCount; }
  void ClearRows() override {
    rows.clear();
    selected = -1;
    ++clearCount;
  }
  int AppendRow() override {
    rows.emplace_back(kChannelColumnCount);
    return static_cast<int>(rows.size()) - 1;
  }
  void SetCellText(int row, int column, const Text& text) override {
    if (InTable(row, column)) rows[row][column] = text;
  }
  Text GetCellText(int row, int column) const override { return InTable(row, column) ? rows[row][column] : Text(); }
  int SelectedRow() const override { return selected; }
  void SetLabelText(const Text& text) override { labels.push_back(text); }
  Text GetLabelText() const override { return Label(); }
  void SetButtonsEnabled(bool enabled) override { buttonChanges.push_back(enabled); }
  int ShowMessageBox(const Text& text, int flags, const Text& caption) override {
    boxes.push_back({text, flags, caption});
    if (answers.empty()) return kBoxOk;
    int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  Text Label() const { return labels.empty() ? Text() : labels.back(); }
  bool ButtonsEnabled() const { return buttonChanges.empty() || buttonChanges.back(); }

 private:
  bool InTable(int row, int column) const {
    return row >= 0 && row < static_cast<int>(rows.size()) && column >= 0 && column < kChannelColumnCount;
  }
};
