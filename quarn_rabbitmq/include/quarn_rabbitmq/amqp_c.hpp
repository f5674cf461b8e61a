#pragma once
// librabbitmq's C headers. From rabbitmq-c 0.12 on they live under
// rabbitmq-c/, and the old names only warn and forward (an error with
// -Werror); Debian 12 ships 0.11, which has only the old names.

#if __has_include(<rabbitmq-c/amqp.h>)
#include <rabbitmq-c/amqp.h>
#include <rabbitmq-c/framing.h>
#include <rabbitmq-c/tcp_socket.h>
#else
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#endif
