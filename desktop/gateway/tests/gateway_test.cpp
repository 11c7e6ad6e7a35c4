// Where a connection finds its upstream client: the one of the lane whose event loop runs it.
#include "desktop/gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace {

using namespace mirq;

std::shared_ptr<net::http::Client> make_client(const boost::asio::any_io_executor& ex) {
  net::http::ClientOptions o;
  o.proxies_from_environment = false;
  return std::get<std::shared_ptr<net::http::Client>>(net::http::Client::create(ex, o));
}

TEST(GatewayLanes, ClientOfTheLaneThatRunsTheConnection) {
  boost::asio::io_context first, second, runtime;
  gateway::GatewayShared g;
  g.client = make_client(runtime.get_executor());
  g.lanes = {{first.get_executor(), make_client(first.get_executor())},
             {second.get_executor(), make_client(second.get_executor())}};
  EXPECT_EQ(gateway::client_for(g, first.get_executor()), g.lanes[0].client);
  EXPECT_EQ(gateway::client_for(g, second.get_executor()), g.lanes[1].client);
  // A strand of a lane's loop still runs there.
  EXPECT_EQ(gateway::client_for(g, boost::asio::make_strand(second.get_executor())),
            g.lanes[1].client);
  // Anything else (the run time's strands) uses the shared client.
  EXPECT_EQ(gateway::client_for(g, boost::asio::make_strand(runtime.get_executor())), g.client);
  g.lanes.clear();
  EXPECT_EQ(gateway::client_for(g, first.get_executor()), g.client);
}

}  // namespace
