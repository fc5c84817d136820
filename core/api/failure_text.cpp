#include "api/failure_text.h"

namespace tessaly {
namespace {

std::string statusWords(int status) {
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    switch (status) {
        case 401:
            return "chave de API recusada" + code;
        case 403:
            return "acesso negado" + code;
        case 404:
            return "endereço da API não encontrado no servidor" + code;
        case 429:
            return "servidor sobrecarregado" + code;
        default:
            break;
    }
    if (status >= 500 && status <= 599) return "erro no servidor" + code;
    return "o servidor recusou o pedido" + code;
}

}  // namespace

std::string ServerReason(const Error& err) {
    const APIError* api = err.API();
    if (api == nullptr) return "Sem conexão com o servidor";
    return api->FromServer ? api->Msg : statusWords(api->Status);
}

std::string FailureCause(const Error& err, std::chrono::milliseconds timeout) {
    switch (err.Kind()) {
        case FailureKind::NoConnection:
            return "sem conexão com o servidor";
        case FailureKind::NameNotFound:
            return "o nome do servidor não foi encontrado";
        case FailureKind::Timeout:
            return "o servidor não respondeu em " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout).count()) + " s";
        case FailureKind::TLS:
            return "a conexão segura (TLS) com o servidor falhou";
        case FailureKind::BadAnswer:
            return "resposta inválida do servidor";
        case FailureKind::Other:
            break;
    }
    if (const APIError* api = err.API()) return api->FromServer ? api->Text() : statusWords(api->Status);
    return "falha na comunicação com o servidor";
}

}  // namespace tessaly
