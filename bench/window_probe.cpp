// Starts a windowed program under the X display and watches it from outside: the time until its
// top-level window is shown and until that window holds a drawn picture (more than a few colours:
// an unpainted window is one flat colour), then optionally the PSS summed over the program and
// every process below it once it has settled, and the CPU all of them used over a while.
//
//   tavro_window_probe [--settle S] [--cpu S] -- program args...
//   tavro_window_probe --tree PID [--cpu S]      (a running program: its PSS and CPU only)
//
// Prints one JSON line: {"window_s":..,"painted_s":..,"pss_kib":..,"private_kib":..,"cpu_percent":..}.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "proc_tree.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A shown top-level window of at least 200x200 (GTK's hidden helper windows are smaller).
Window shown_window(Display* d) {
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children, &n) == 0) return 0;
    for (unsigned int i = n; i-- > 0 && found == 0;) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable && a.width >= 200 &&
            a.height >= 200) {
            found = children[i];
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Distinct colours along 32 rows of one pixel spread over the window: a light look, so the X
// server stays free to draw what the program sends it.
std::size_t colours(Display* d, Window w) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) == 0) return 0;
    std::unordered_set<unsigned long> seen;
    constexpr int rows = 32;
    for (int r = 0; r < rows; ++r) {
        const int y = (2 * r + 1) * a.height / (2 * rows);
        XImage* image = XGetImage(d, w, 0, y, static_cast<unsigned>(a.width), 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        for (int x = 0; x < a.width; x += 2) seen.insert(XGetPixel(image, x, 0));
        XDestroyImage(image);
    }
    return seen.size();
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;  // a window that went away between two requests
}

}  // namespace

int main(int argc, char** argv) {
    double settle = 0;
    double cpu_seconds = 0;
    pid_t running = -1;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) settle = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) cpu_seconds = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc) running = std::atoi(argv[++i]);
    }
    if (running > 0) {
        const auto tree = bench::process_tree(running);
        const auto m = bench::memory(tree);
        // Each process's own share too, to see where the memory and the time go.
        std::vector<std::uint64_t> ticks;
        for (const pid_t p : tree) ticks.push_back(bench::cpu_ticks({p}));
        const double cpu = cpu_seconds > 0 ? bench::cpu_percent(running, cpu_seconds) : -1;
        std::string each;
        for (std::size_t k = 0; k < tree.size(); ++k) {
            std::ifstream comm("/proc/" + std::to_string(tree[k]) + "/comm");
            std::string name;
            std::getline(comm, name);
            char entry[160];
            std::snprintf(entry, sizeof entry, "%s\"%s %d\":{\"pss_kib\":%llu,\"cpu_ticks\":%llu}",
                          each.empty() ? "" : ",", name.c_str(), static_cast<int>(tree[k]),
                          static_cast<unsigned long long>(bench::memory({tree[k]}).pss_kib),
                          static_cast<unsigned long long>(bench::cpu_ticks({tree[k]}) - ticks[k]));
            each += entry;
        }
        std::printf("{\"pss_kib\":%llu,\"private_kib\":%llu,\"cpu_percent\":%.2f,\"each\":{%s}}\n",
                    static_cast<unsigned long long>(m.pss_kib),
                    static_cast<unsigned long long>(m.private_kib), cpu, each.c_str());
        return 0;
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: tavro_window_probe [--settle S] [--cpu S] -- program args...\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    if (shown_window(d) != 0) {
        std::fprintf(stderr, "the display already shows a window\n");
        return 1;
    }

    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[i + 1], nullptr, nullptr, argv + i + 1, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[i + 1]);
        return 1;
    }
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double window_s = -1;
    double painted_s = -1;
    while (since() < 60) {
        if (const Window w = shown_window(d); w != 0) {
            if (window_s < 0) window_s = since();
            if (colours(d, w) > 16) {
                painted_s = since();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bench::Memory m;
    double cpu_percent = -1;
    if (painted_s >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        m = bench::memory(bench::process_tree(pid));
        if (cpu_seconds > 0) cpu_percent = bench::cpu_percent(pid, cpu_seconds);
    }
    bench::end_tree(pid);
    std::printf(
        "{\"window_s\":%.3f,\"painted_s\":%.3f,\"pss_kib\":%llu,\"private_kib\":%llu,\"cpu_percent\":%.2f}\n",
        window_s, painted_s, static_cast<unsigned long long>(m.pss_kib),
        static_cast<unsigned long long>(m.private_kib), cpu_percent);
    XCloseDisplay(d);
    return painted_s >= 0 ? 0 : 1;
}
