/*
 * Builds the Quiet service, taking its executor from the io_context it belongs to.
 */
#include "platform/quiet.h"

#include <boost/asio/io_context.hpp>

namespace platform {

// The static_cast holds only because the context is an io_context, as the header requires; any
// other context would be cast wrongly.
Quiet::Quiet(boost::asio::execution_context& context)
    : service(context), executor_(static_cast<boost::asio::io_context&>(context).get_executor()) {}

}  // namespace platform
