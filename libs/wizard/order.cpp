/*
 * Validates the graph of derived inputs and then sorts it so that dependencies come first.
 * Ordering begins with the check, which reports an undeclared reference before it looks for
 * cycles, and any error ends the work with an empty order. The sort itself works on node indexes
 * and repeatedly releases inputs whose references have all been placed. Errors travel as plain
 * values that can render their own message.
 */
#include "wizard/order.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kl::wizard {

std::string WizardError::message() const {
    if (kind == Kind::UnknownInput) {
        return "unknown input `" + input + "` referenced in `" + referenced_in + "`";
    }
    std::string joined;
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        if (i > 0) joined += " -> ";
        joined += cycle[i];
    }
    return "dependency cycle among derived inputs: " + joined;
}

kl::Error WizardError::to_error() const { return kl::Error::with_payload(message(), *this); }

namespace {

WizardError cycle_error(std::vector<std::string> names) {
    WizardError e;
    e.kind = WizardError::Kind::Cycle;
    e.cycle = std::move(names);
    return e;
}

}  // namespace

// Undeclared references are ruled out first, so the walk below only meets names that have a mark
// and an adjacency list.
std::optional<WizardError> check_derive_graph(const DeriveGraph& graph) {
    const std::unordered_set<std::string> known(graph.nodes.begin(), graph.nodes.end());
    for (const auto& [from, to] : graph.edges) {
        if (!known.count(to)) {
            WizardError e;
            e.kind = WizardError::Kind::UnknownInput;
            e.input = to;
            e.referenced_in = from;
            return e;
        }
    }

    std::unordered_map<std::string, std::vector<std::string>> adjacency;
    // A mark of 0 means not yet visited, 1 means on the current path, and 2 means finished with no
    // cycle reachable from it. Finished names are not walked again, so each node is expanded once.
    std::unordered_map<std::string, int> marks;
    for (const auto& n : graph.nodes) {
        adjacency[n];
        marks[n] = 0;
    }
    for (const auto& [from, to] : graph.edges) adjacency[from].push_back(to);

    // Depth-first walk with an explicit stack: on meeting a name that is on
    // the current path, the path from that name onwards is the cycle.
    for (const auto& root : graph.nodes) {
        if (marks[root] != 0) continue;
        marks[root] = 1;
        std::vector<std::string> path{root};
        std::vector<std::pair<std::string, std::size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto& [name, next] = stack.back();
            const auto& refs = adjacency[name];
            if (next >= refs.size()) {
                // The mark is set before the pop because name refers into the stack frame that
                // pop_back destroys. The path and the stack shrink together, so the path keeps
                // matching the frames.
                marks[name] = 2;
                path.pop_back();
                stack.pop_back();
                continue;
            }
            // The index advances before any push, so this frame resumes at its next reference when
            // the child is done. The emplace_back below may move the frames, so name and next must
            // not be used after it.
            const std::string ref = refs[next++];
            int& mark = marks[ref];
            if (mark == 0) {
                mark = 1;
                path.push_back(ref);
                stack.emplace_back(ref, 0);
            } else if (mark == 1) {
                // With a -> b -> c and c referring to b, the path is a, b, c; the slice from b is
                // b, c, and adding b again gives "b -> c -> b". An input that refers to itself
                // gives "a -> a".
                const auto first = std::find(path.begin(), path.end(), ref);
                std::vector<std::string> cycle(first, path.end());
                cycle.push_back(ref);
                return cycle_error(std::move(cycle));
            }
        }
    }
    return std::nullopt;
}

OrderResult order_derived_inputs(const DeriveGraph& graph) {
    OrderResult result;
    if (auto err = check_derive_graph(graph)) {
        result.error = std::move(err);
        return result;
    }
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) position[graph.nodes[i]] = i;

    std::vector<std::size_t> in_degree(graph.nodes.size(), 0);
    std::vector<std::vector<std::size_t>> dependants(graph.nodes.size());
    // An edge's source must be a node as well, since at() throws for an unknown name. in_degree
    // counts the references an input still waits for, and dependants holds the edges reversed.
    for (const auto& [from, to] : graph.edges) {
        const std::size_t f = position.at(from);
        ++in_degree[f];
        dependants[position.at(to)].push_back(f);
    }
    std::deque<std::size_t> queue;
    // Seeding in list order keeps the result deterministic: for a, b, c where a refers to c, the
    // queue starts as b, c and the order is b, c, a.
    for (std::size_t i = 0; i < in_degree.size(); ++i) {
        if (in_degree[i] == 0) queue.push_back(i);
    }
    result.order.reserve(graph.nodes.size());
    while (!queue.empty()) {
        const std::size_t p = queue.front();
        queue.pop_front();
        result.order.push_back(graph.nodes[p]);
        for (std::size_t d : dependants[p]) {
            if (--in_degree[d] == 0) queue.push_back(d);
        }
    }
    if (result.order.size() < graph.nodes.size()) {
        std::vector<std::string> stuck;
        for (std::size_t i = 0; i < in_degree.size(); ++i) {
            if (in_degree[i] > 0) stuck.push_back(graph.nodes[i]);
        }
        result.order.clear();
        result.error = cycle_error(std::move(stuck));
    }
    return result;
}

}  // namespace kl::wizard
