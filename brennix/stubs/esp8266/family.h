/* ESP8266: lx106 core, call0 ROM. UART0 and the ROM's SPI flash routines. */
#define ROM_SPIFLASH_ERASE_SECTOR 0x40004a00u /* SPIEraseSector(sector) */
#define ROM_SPIFLASH_ERASE_BLOCK 0x400049b4u  /* SPIEraseBlock(64 KiB block) */
#define ROM_SPIFLASH_ERASE_CHIP 0x40004984u
#define ROM_SPIFLASH_WRITE 0x40004a4cu
#define ROM_SPIFLASH_READ 0x40004b1cu
#define ROM_SPIFLASH_UNLOCK 0x40004878u
#define ROM_SPIFLASH_CONFIG_PARAM 0x40004c2cu
#define ROM_SPIFLASH_ATTACH 0x40004644u
#define ROM_EFUSE_GET_SPICONFIG 0 /* fixed flash pins, no eFuse pin word */
#define ROM_ETS_DELAY_US 0x40002ecc
#define ROM_SPIFLASH_WRITE_ENCRYPTED 0 /* no flash encryption */

/* The SPI flash controller the ROM uses: read-status result and data registers. */
#define SPI_BASE 0x60000200u
#define SPI_RD_STATUS (SPI_BASE + 0x10u)
/* Bytes one page-program operation of the controller carries (from W0). */
#define SPI_PROGRAM_MAX 32u
#define SPI_W0 (SPI_BASE + 0x40u)

#define UART_BASE 0x60000000u
#define UART_FIFO_ADDR 0x60000000u
#define UART_RX_COUNT(st) ((st) & 0xFFu)
#define UART_TX_COUNT(st) (((st) >> 16) & 0xFFu)
#define UART_TX_BUSY() 0
#define UART_TX_STATE_UNKNOWN 1
#define UART_CLKDIV_INT_MASK 0xFFFFFu
#define UART_HAS_FRACTION 0u
#define UART_AFTER_CLKDIV() ((void)0)
#define FAMILY_RUN_USER_CODE family_run_user_code
/* Status bytes in the ROM loader's answers. */
#define FAMILY_ROM_STATUS_LEN 2u
