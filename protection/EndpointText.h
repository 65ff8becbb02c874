#pragma once

// Parts of an endpoint's URL text as the text writes them. Qt's URL parser folds a host to lower
// case and decodes escapes; a host handed on, or an endpoint compared with a stored one, keeps the
// text it was given.

#include <QString>

namespace EndpointText {

// The host of a text that parses as a URL with one, as written; empty otherwise. An IPv6 literal
// comes without its brackets.
QString host(const QString &text);

// "scheme://host" of an endpoint, as written, for log lines: the path carries the device's DNS
// token and is left out.
QString schemeAndHost(const QString &endpoint);

} // namespace EndpointText
