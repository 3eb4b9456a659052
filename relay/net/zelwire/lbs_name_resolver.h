// The seam between the location-server name resolver (TevoLBSHandler) and
// whatever turns host names into addresses for it. The P2P service's DNS
// resolver satisfies it on the network thread; NumericLbsNameResolver, which
// accepts only numeric IPv4/IPv6 text and never touches the network, serves
// tests and builds without a resolver.
#pragma once

#include <functional>
#include <string>

namespace mirado {

class LbsNameResolver {
  public:
    // Completion: result 0 with the address text, or a negative result.
    using Done = std::function<void(int result, const std::string& address)>;

    virtual ~LbsNameResolver() = default;
    // Starts resolving host. Returns 0 when the request was taken: done is
    // then called exactly once, on the network thread (possibly before this
    // returns). Returns -1 when it was not taken; done is not called.
    virtual int resolveHost(const std::string& host, Done done) = 0;
};

// Resolves only numeric address text, at once and without blocking: done(0,
// the text as given) for a valid IPv4 or IPv6 text, done(-1, "") otherwise.
class NumericLbsNameResolver : public LbsNameResolver {
  public:
    int resolveHost(const std::string& host, Done done) override;
};

}  // namespace mirado
