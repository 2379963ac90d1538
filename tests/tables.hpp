// Helpers shared by the engine tests: small float64 tables, worker pools and
// failure capture.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "failure.hpp"
#include "matrix.hpp"
#include "pool.hpp"

namespace native::testing {

// The exit status of `child` run in a process made by fork; -1 when that
// process has not ended within `bound`, and it is killed then.
inline int exit_status_in_child(const std::function<int()> &child,
                                std::chrono::seconds bound)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int status = 100;
        try {
            status = child();
        } catch (...) {
        }
        _exit(status);
    }
    if (pid < 0) {
        return -2;
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

using Rows = std::vector<std::vector<double>>;

// A row-major matrix of `rows`; every row must have `cols` values.
inline Matrix table(const Rows &rows, std::size_t cols)
{
    Block block = allocate_block(rows.size() * cols);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            block.data[i * cols + j] = rows[i].at(j);
        }
    }
    return Matrix::row_major(block, rows.size(), cols);
}

inline Matrix table(const Rows &rows)
{
    return table(rows, rows.empty() ? 0 : rows[0].size());
}

// `rows` x `cols` copies of `value`.
inline Matrix filled(std::size_t rows, std::size_t cols, double value)
{
    return table(Rows(rows, std::vector<double>(cols, value)), cols);
}

// The matrix's rows as plain vectors, for comparisons.
inline Rows rows_of(const Matrix &m)
{
    Rows out(m.rows(), std::vector<double>(m.cols()));
    for (std::size_t i = 0; i < m.rows(); ++i) {
        for (std::size_t j = 0; j < m.cols(); ++j) {
            out[i][j] = m(i, j);
        }
    }
    return out;
}

// The pool that `options` build; a build error fails the test.
inline std::unique_ptr<WorkerPool> make_pool(PoolOptions options)
{
    PoolBuild built = build_worker_pool(std::move(options));
    auto *pool = std::get_if<std::unique_ptr<WorkerPool>>(&built);
    if (pool == nullptr) {
        ADD_FAILURE() << std::get<PoolBuildError>(built).description();
        return nullptr;
    }
    return std::move(*pool);
}

inline std::unique_ptr<WorkerPool> make_pool(std::size_t workers)
{
    PoolOptions options;
    options.workers = workers;
    return make_pool(std::move(options));
}

// The text of the Failure that `action` throws, "<no failure>" when it throws none.
inline std::string failure_text(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Failure &failure) {
        return failure.text();
    }
    return "<no failure>";
}

}  // namespace native::testing
