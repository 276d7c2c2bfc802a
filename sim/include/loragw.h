// Declarations of the concentrator library's published structures and entry points, as the
// gateway uses them. Our stand-in library (sim/) implements them; a real installed library with
// the same ABI can be used instead, so every structure keeps the published member order and types
// (tests/sim checks sizes and offsets).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LGW_HAL_SUCCESS 0
#define LGW_HAL_ERROR (-1)
#define LGW_LBT_ISSUE 1

#define LGW_PKT_FIFO_SIZE 16
#define LGW_MULTI_NB 8
#define LGW_IF_CHAIN_NB 10
#define LGW_RF_CHAIN_NB 2
#define TX_GAIN_LUT_SIZE_MAX 16
#define LBT_CHANNEL_FREQ_NB 8

// modulation
#define MOD_UNDEFINED 0
#define MOD_LORA 0x10
#define MOD_FSK 0x20

// bandwidth codes
#define BW_UNDEFINED 0
#define BW_500KHZ 0x01
#define BW_250KHZ 0x02
#define BW_125KHZ 0x03
#define BW_62K5HZ 0x04
#define BW_31K2HZ 0x05
#define BW_15K6HZ 0x06
#define BW_7K8HZ 0x07

// LoRa datarate codes
#define DR_UNDEFINED 0
#define DR_LORA_SF7 0x02
#define DR_LORA_SF8 0x04
#define DR_LORA_SF9 0x08
#define DR_LORA_SF10 0x10
#define DR_LORA_SF11 0x20
#define DR_LORA_SF12 0x40

// LoRa coderate codes
#define CR_UNDEFINED 0
#define CR_LORA_4_5 0x01
#define CR_LORA_4_6 0x02
#define CR_LORA_4_7 0x03
#define CR_LORA_4_8 0x04

// received packet status
#define STAT_UNDEFINED 0x00
#define STAT_NO_CRC 0x01
#define STAT_CRC_BAD 0x11
#define STAT_CRC_OK 0x10

// transmit modes
#define IMMEDIATE 0
#define TIMESTAMPED 1
#define ON_GPS 2

// status selectors and transmit status codes
#define TX_STATUS 1
#define RX_STATUS 2
#define TX_STATUS_UNKNOWN 0
#define TX_OFF 1
#define TX_FREE 2
#define TX_SCHEDULED 3
#define TX_EMITTING 4

enum lgw_radio_type_e {
    LGW_RADIO_TYPE_NONE,
    LGW_RADIO_TYPE_SX1255,
    LGW_RADIO_TYPE_SX1257,
    LGW_RADIO_TYPE_SX1272,
    LGW_RADIO_TYPE_SX1276
};

struct lgw_conf_board_s {
    bool lorawan_public;
    uint8_t clksrc;
};

struct lgw_conf_lbt_chan_s {
    uint32_t freq_hz;
    uint16_t scan_time_us;
};

struct lgw_conf_lbt_s {
    bool enable;
    int8_t rssi_target;   // dBm above which a channel is busy
    uint8_t nb_channel;   // channels in use, at most LBT_CHANNEL_FREQ_NB
    struct lgw_conf_lbt_chan_s channels[LBT_CHANNEL_FREQ_NB];
    int8_t rssi_offset;   // correction of the listening radio's RSSI
};

struct lgw_conf_rxrf_s {
    bool enable;
    uint32_t freq_hz;
    float rssi_offset;
    enum lgw_radio_type_e type;
    bool tx_enable;
    uint32_t tx_notch_freq;
};

struct lgw_conf_rxif_s {
    bool enable;
    uint8_t rf_chain;
    int32_t freq_hz;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t sync_word_size;
    uint64_t sync_word;
};

struct lgw_pkt_rx_s {
    uint32_t freq_hz;
    uint8_t if_chain;
    uint8_t status;
    uint32_t count_us;
    uint8_t rf_chain;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t coderate;
    float rssi;
    float snr;
    float snr_min;
    float snr_max;
    uint16_t crc;
    uint16_t size;
    uint8_t payload[256];
};

struct lgw_pkt_tx_s {
    uint32_t freq_hz;
    uint8_t tx_mode;
    uint32_t count_us;
    uint8_t rf_chain;
    int8_t rf_power;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t coderate;
    bool invert_pol;
    uint8_t f_dev;
    uint16_t preamble;
    bool no_crc;
    bool no_header;
    uint16_t size;
    uint8_t payload[256];
};

struct lgw_tx_gain_s {
    uint8_t dig_gain;  // 2 bits: 0 to 3
    uint8_t pa_gain;   // 2 bits: 0 to 3
    uint8_t dac_gain;  // only 3 is supported
    uint8_t mix_gain;  // 4 bits: 0 to 15
    int8_t rf_power;   // dBm at the connector
};

struct lgw_tx_gain_lut_s {
    struct lgw_tx_gain_s lut[TX_GAIN_LUT_SIZE_MAX];
    uint8_t size;  // rows in use, 1 to TX_GAIN_LUT_SIZE_MAX
};

int lgw_board_setconf(struct lgw_conf_board_s conf);
int lgw_lbt_setconf(struct lgw_conf_lbt_s conf);
int lgw_rxrf_setconf(uint8_t rf_chain, struct lgw_conf_rxrf_s conf);
int lgw_rxif_setconf(uint8_t if_chain, struct lgw_conf_rxif_s conf);
int lgw_txgain_setconf(struct lgw_tx_gain_lut_s* conf);
int lgw_start(void);
int lgw_stop(void);
int lgw_receive(uint8_t max_pkt, struct lgw_pkt_rx_s* pkt_data);
int lgw_send(struct lgw_pkt_tx_s pkt_data);
int lgw_status(uint8_t select, uint8_t* code);

#ifdef __cplusplus
}
#endif
