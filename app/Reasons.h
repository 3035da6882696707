// The store's reasons, explained for a person in the window's language.
#pragma once

#include <QString>
#include <string>

// What the store's reason Library means, in a sentence of the window's language, followed by the
// store's own text on a line of its own; the store's text alone when it is of no known kind.
QString PersonReason(const std::string& Library);
