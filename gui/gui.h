#pragma once
// The main window. (Placeholder until the window lands: holds the root window
// and the engine.)

class QMainWindow;

namespace dorazo {

class Patcher;

class PatcherApp {
public:
    PatcherApp(QMainWindow& root, Patcher& patcher) : root_(root), patcher_(patcher) {}

private:
    [[maybe_unused]] QMainWindow& root_;
    [[maybe_unused]] Patcher& patcher_;
};

}  // namespace dorazo
